import subprocess
import sys

import pytest


def test_packages_export_the_two_clients():
    import qorv_agents.mcp
    import qorv_agents.mcp.client as client
    from qorv_agents.mcp.client.google_adk import GoogleADKMCPClient
    from qorv_agents.mcp.client.langchain import LangchainMCPClient
    from qorv_tools.mcp.client.client import MCPClient
    from qorv_tools.mcp.client.langchain.client import LangchainMCPClient as ToolsLangchainMCPClient

    assert qorv_agents.mcp.__all__ == []
    assert client.__all__ == ["GoogleADKMCPClient", "LangchainMCPClient"]
    assert client.GoogleADKMCPClient is GoogleADKMCPClient and issubclass(GoogleADKMCPClient, MCPClient)
    assert client.LangchainMCPClient is LangchainMCPClient is ToolsLangchainMCPClient


# A fresh interpreter in which the ADK module cannot be imported.
_IMPORT_WITHOUT = """
import sys
sys.modules[sys.argv[1]] = None
import qorv_agents.mcp.client.langchain
print("graph agents' client loaded")
try:
    from qorv_agents.mcp.client import GoogleADKMCPClient
except ImportError as error:
    print(type(error.__cause__).__name__)
    print(error)
"""


@pytest.mark.parametrize("blocked", ["google.adk.tools", "google.genai.types"])
def test_only_the_adk_client_needs_adk(blocked):
    completed = subprocess.run(
        [sys.executable, "-c", _IMPORT_WITHOUT, blocked], capture_output=True, text=True, timeout=60, check=True
    )
    assert completed.stdout.splitlines() == [
        "graph agents' client loaded",
        "ModuleNotFoundError",
        "Google ADK is required to use GoogleADKMCPClient. Install with: pip install google-adk",
    ]
