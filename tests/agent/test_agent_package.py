import qorv_agents.agent
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

EXPORTS = [
    "AgentInterface",
    "BaseAgent",
    "BaseLangGraphAgent",
    "LangGraphReactAgent",
    "GoogleADKAgent",
    "LangGraphAgent",
    "LangChainAgent",
]


def test_package_exports_the_seven_agent_classes():
    assert qorv_agents.agent.__all__ == EXPORTS
    assert qorv_agents.agent.AgentInterface is AgentInterface
    assert qorv_agents.agent.BaseAgent is BaseAgent
    assert qorv_agents.agent.LangGraphReactAgent is LangGraphReactAgent
    for alias in ("LangGraphAgent", "LangChainAgent"):
        assert getattr(qorv_agents.agent, alias).__bases__ == (LangGraphReactAgent,)


def test_package_binds_the_classes_in_load_order():
    bound = [name for name in vars(qorv_agents.agent) if name in EXPORTS]
    assert bound == [
        "BaseAgent",
        "BaseLangGraphAgent",
        "GoogleADKAgent",
        "AgentInterface",
        "LangChainAgent",
        "LangGraphAgent",
        "LangGraphReactAgent",
    ]
