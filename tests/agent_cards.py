"""Agent cards for tests: an agent at `url` that takes and gives text."""

from a2a.types import AgentCapabilities, AgentCard


def text_agent_card(url: str, name: str, description: str = "An agent for tests.", streaming: bool = True) -> AgentCard:
    return AgentCard(
        name=name,
        description=description,
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=streaming),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )
