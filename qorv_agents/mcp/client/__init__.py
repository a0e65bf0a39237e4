"""MCP clients: ADK function tools for ADK agents, LangChain tools for graph agents.

`GoogleADKMCPClient` is loaded on first use, so graph agents do not load Google's Agent
Development Kit.
"""

from qorv_tools.mcp.client.langchain import client as langchain_tools

from qorv_agents.mcp.client.langchain.client import LangchainMCPClient
from qorv_agents.utils import blocking_loop

# A sync host's call of an MCP tool runs on the loop of the agents' blocking calls: one loop for the
# process rather than one per call, and a call made from a sync tool of a blocking run lends it a thread.
langchain_tools.use_blocking_runner(blocking_loop.BLOCKING_LOOP.run)

__all__ = ["GoogleADKMCPClient", "LangchainMCPClient"]


def __getattr__(name: str) -> type:
    if name == "GoogleADKMCPClient":
        from qorv_agents.mcp.client.google_adk.client import GoogleADKMCPClient

        return GoogleADKMCPClient
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
