import qorv_agents.agent
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.interface import AgentInterface


def test_package_exports_the_agent_classes():
    from qorv_agents.agent import AgentInterface as exported_interface
    from qorv_agents.agent import BaseAgent as exported_base

    assert exported_interface is AgentInterface
    assert exported_base is BaseAgent
    assert qorv_agents.agent.__all__[:2] == ["AgentInterface", "BaseAgent"]
    assert all(hasattr(qorv_agents.agent, name) for name in qorv_agents.agent.__all__)
