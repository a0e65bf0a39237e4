"""One of several server processes serving a sign-in-needing ADK agent on one SQLite task store.

Arguments: the port, the database file, the model name, the sign-in time in seconds, and how it is served:
"to_a2a", or "template" (the host's executor written to the documented template behind the SDK's request
handler, not told the store). The model asks for the calendar (a sign-in), answers "Monday is free." once
signed in, then asks for the calendar again.
"""

import sys

import uvicorn
from a2a.server.apps import A2AStarletteApplication
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import DatabaseTaskStore
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from qorv_agents.a2a.server import GoogleADKExecutor
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, read_calendar, say
from tests.executors.test_custom_executor import sdk_updater_template

port, database, model, sign_in_seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
served = sys.argv[5] if len(sys.argv) > 5 else "to_a2a"
ScriptedAdkLlm.turns[model] = [[call("read_calendar", day="monday")], say("Monday is free."), [call("read_calendar", day="monday")]]
agent = GoogleADKAgent("assistant", "Help the user.", model, tools=[read_calendar])
store = DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{database}", poolclass=NullPool))
card = make_card("assistant", f"http://127.0.0.1:{port}/")
if served == "template":
    executor = sdk_updater_template(GoogleADKExecutor)(agent, sign_in_timeout_seconds=sign_in_seconds)
    handler = DefaultRequestHandler(agent_executor=executor, task_store=store)
    app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
else:
    app = agent.to_a2a(card, task_store=store, sign_in_timeout_seconds=sign_in_seconds)
uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning")
