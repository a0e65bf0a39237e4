"""A request context without task or context id is refused with an error naming it, before any update."""

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue

from qorv_agents.a2a.server import LangGraphA2AExecutor


@pytest.mark.parametrize("operation", ["execute", "cancel"])
async def test_a_context_without_ids_is_refused(graph_server, operation):
    executor = LangGraphA2AExecutor(graph_server.agent)
    queue = EventQueue()

    with pytest.raises(ValueError, match="no task id or no context id"):
        await getattr(executor, operation)(RequestContext(), queue)

    assert queue.queue.empty()
    await queue.close()
