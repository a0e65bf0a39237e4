"""One of several server processes serving a sign-in-needing ADK agent on one SQLite task store.

Arguments: the port, the database file, the model name, the sign-in time in seconds. The model asks for
the calendar (a sign-in), answers "Monday is free." once signed in, then asks for the calendar again.
"""

import sys

import uvicorn
from a2a.server.tasks import DatabaseTaskStore
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, read_calendar, say

port, database, model, sign_in_seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
ScriptedAdkLlm.turns[model] = [[call("read_calendar", day="monday")], say("Monday is free."), [call("read_calendar", day="monday")]]
agent = GoogleADKAgent("assistant", "Help the user.", model, tools=[read_calendar])
store = DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{database}", poolclass=NullPool))
app = agent.to_a2a(make_card("assistant", f"http://127.0.0.1:{port}/"), task_store=store, sign_in_timeout_seconds=sign_in_seconds)
uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning")
