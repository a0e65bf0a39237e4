"""A representative set of example programs, run with `python -m` against a fake model provider.

All rows run side by side: the servers first (rows whose server runs the same program with the same replies
share one), then every program. Each row then checks its program's exit status and output, for an answer and
for a provider that fails.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import base64
import struct
from urllib.parse import urlsplit

import pytest

from qorv_agents.agent import BaseAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.utils.a2a_connector import A2AConnector

pytestmark = pytest.mark.long_module

if TYPE_CHECKING:
    from tests.examples.conftest import StartingServer

ARITHMETIC_ANSWER = "23 + 47 = 70, plus 10 is 80, plus 5 is 85."
MONDAY = "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"
JAKARTA = "32°C, Partly cloudy with high humidity"


def answer(text: str) -> dict[str, Any]:
    return {"text": text}


def tool_call(name: str, **args: Any) -> dict[str, Any]:
    return {"tool": name, "args": args}


def failure(status: int) -> dict[str, Any]:
    return {"status": status}


def last_tool_result(body: dict[str, Any]) -> str:
    """The content of the last tool message the program sent to the model."""
    return [message["content"] for message in body["messages"] if message["role"] == "tool"][-1]


def tool_result_answer(body: dict[str, Any]) -> dict[str, Any]:
    return answer(last_tool_result(body))


# Columns the table tool fills with "Value<row>", so the table is known in advance.
TABLE = tool_call("table_generator", rows=2, columns=["Item", "Code"], table_name="items")
IMAGE = tool_call("image_generator", width=120, height=100, color="blue", text="Hi", image_name="badge")
ARTIFACT_REPLIES = (TABLE, IMAGE, answer("Here are your table and image."))
CONVERSION = tool_call("currency_exchange", amount=100, from_currency="USD", to_currency="EUR")


def weather_answer(body: dict[str, Any]) -> dict[str, Any]:
    return answer(f"Jakarta: {last_tool_result(body)}")


@dataclass(frozen=True)
class Row:
    id: str
    module: str
    replies: tuple[Any, ...]
    exit_ok: bool
    expected: tuple[str, ...]  # texts the program writes: standard output when it succeeds, else standard error
    server: str | None = None
    discovery: str | None = None
    server_replies: tuple[Any, ...] = field(default=())
    server_asked_nothing: bool = False  # the program must stop before its server's model is asked
    # Where the expected texts appear: standard output on success and standard error on failure, unless set.
    output: str | None = None
    also_on_stderr: tuple[str, ...] = ()  # texts expected on standard error besides
    absent: tuple[str, ...] = ()  # texts the program must not write anywhere
    elsewhere: bool = False  # started from a directory outside the repository
    server_port: str | None = None  # "free", or "taken" by another server: the port a serving program uses


ROWS = [
    Row(
        "single-process-answer",
        "hello_world_langgraph",
        (tool_call("add_numbers", a=23, b=47), tool_call("add_numbers", a=70, b=10), answer(ARITHMETIC_ANSWER)),
        True,
        (f"[arun] Final Response: {ARITHMETIC_ANSWER}\n--- End of LangGraph Example ---\n",),
    ),
    Row(
        "single-process-provider-down",
        "hello_world_langgraph",
        (failure(500),),
        False,
        # The one last line names the provider's answer; no traceback, no error record.
        ("The model provider at 127.0.0.1 answered HTTP 500: provider failure\n",),
        absent=("Traceback", '"level": "ERROR"'),
    ),
    *(
        Row(
            f"single-process-provider-{status}",
            "hello_world_langgraph",
            (failure(status),),
            False,
            (f"The model provider at 127.0.0.1 {said}\n",),
            absent=("Traceback", '"level": "ERROR"'),
        )
        for status, said in (
            (401, "refused the API key (HTTP 401): check OPENAI_API_KEY."),
            (404, "answered HTTP 404: provider failure"),
        )
    ),
    Row(
        "stdio-mcp",
        "hello_world_langchain_mcp_stdio",
        (tool_call("get_weather_forecast", day="monday"), tool_result_answer),
        True,
        (f"{MONDAY}\n",),
    ),
    Row(
        "blocking-send-client",
        "hello_world_a2a_langgraph_client",
        (),
        True,
        (
            "Processing Query: What is the weather in Jakarta?",
            'Raw response: \\n\\n{\\n    \\"status\\": \\"success\\",\\n    \\"task_state\\": \\"completed\\"',
            "Agent Response: Jakarta: 32°C, Partly cloudy with high humidity",
        ),
        server="hello_world_a2a_langgraph_server",
        discovery="http://localhost:8001",
        server_replies=(tool_call("weather_tool", city="Jakarta"), weather_answer),
        output="err",  # a logging client
    ),
    Row(
        "streaming-client",
        "hello_world_a2a_langchain_client_streaming",
        (),
        True,
        ("Processing with tools: weather_tool\n", f"Jakarta: {JAKARTA}"),
        server="hello_world_a2a_langgraph_server",
        discovery="http://localhost:8001",
        server_replies=(tool_call("weather_tool", city="Jakarta"), weather_answer),
    ),
    Row(
        "streaming-client-provider-down",
        "hello_world_a2a_langchain_client_streaming",
        (),
        False,
        ("Error: the server's agent failed: ", "provider failure"),
        server="hello_world_a2a_langgraph_server",
        discovery="http://localhost:8001",
        server_replies=(failure(500),),
    ),
    # A logging client's failed exchange is its one last line: no error record saying it first.
    *(
        Row(
            f"logging-client-provider-down-{module}",
            module,
            (),
            False,
            ("Error: the server's agent failed: ", "provider failure"),
            server="hello_world_a2a_langgraph_server",
            discovery="http://localhost:8001",
            server_replies=(failure(500),),
            absent=('"level": "ERROR"', "Agent failed:"),
        )
        for module in ("hello_world_a2a_langgraph_client", "hello_world_a2a_langgraph_client_streaming")
    ),
    Row(
        "artifact-client",
        "hello_world_a2a_langgraph_artifact_client",
        (),
        True,
        (
            "\nName: items.csv\nType: text/csv\nCSV Preview (first 200 chars): Item,Code",
            "Value2,Value2",
            "\nName: badge.png\nType: image/png\nImage size: ",
            "--- End Artifacts ---\n",
        ),
        server="hello_world_a2a_langgraph_artifact_server",
        discovery="http://localhost:8999",
        server_replies=ARTIFACT_REPLIES,
    ),
    Row(
        "artifact-client-streaming",
        "hello_world_a2a_langgraph_artifact_client_streaming",
        (),
        True,
        (
            "--- Artifact Received ---\nName: items.csv\nType: text/csv\nCSV Preview (first 200 chars): Item,Code",
            "--- Artifact Received ---\nName: badge.png\nType: image/png\nImage size: ",
            "Here are your table and image.",
        ),
        server="hello_world_a2a_langgraph_artifact_server",
        discovery="http://localhost:8999",
        server_replies=ARTIFACT_REPLIES,
    ),
    Row(
        "coordinator-client",
        "hello_world_a2a_multi_agent_coordinator_client",
        (),
        True,
        (
            "Found coordinator: CoordinatorAgent\n",
            "\n--- 2 Artifacts Received from Combined Request ---\nArtifact 1:\n  Name: items.csv\n  Type: text/csv\n",
            "  CSV Content (4 lines):\n    Item,Code\n    Value1,Value1\n    Value2,Value2\n    ... and 1 more lines\n",
            "Artifact 2:\n  Name: badge.png\n  Type: image/png\n",
            "  Image format: image/png\n\n--- End Artifacts ---\n",
        ),
        server="hello_world_a2a_multi_agent_coordinator_server",
        discovery="http://localhost:8999",
        # One model serves the coordinator and both sub-agents, so its replies follow the order of the calls.
        server_replies=(
            tool_call("delegate_to_TableAgent", query="A two-row table of items."),
            TABLE,
            answer("Table made."),
            tool_call("delegate_to_ImageAgent", query="A small blue badge."),
            IMAGE,
            answer("Image made."),
            answer("Here are your table and image."),
        ),
    ),
    Row(
        "coordinator-client-provider-down",
        "hello_world_a2a_multi_agent_coordinator_client",
        (),
        False,
        ("Error: ", "provider failure"),
        server="hello_world_a2a_multi_agent_coordinator_server",
        discovery="http://localhost:8999",
        server_replies=(failure(500),) * 4,  # the model invoker tries four times
        output="out",  # the record and the error are printed
    ),
    Row(
        "tool-configuration-client",
        "hello_world_a2a_with_metadata_langchain_client",
        (),
        True,
        (
            "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)",
            "💱 100.0 USD = 150.00 EUR (tenant: standard_business)",
            "✅ Demo completed!",
        ),
        server="hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        discovery="http://localhost:8885",
        server_replies=(CONVERSION, tool_result_answer, CONVERSION, tool_result_answer),
    ),
    Row(
        "tool-configuration-client-wrong-agent",
        "hello_world_a2a_with_metadata_langchain_client",
        (),
        False,
        ("Found agent 'WeatherAgent' at http://127.0.0.1:", ", not CurrencyAgent: start the currency server"),
        server="hello_world_a2a_langgraph_server",
        discovery="http://localhost:8885",
        server_asked_nothing=True,
    ),
]


NO_SERVER_ANSWER = "Jakarta is usually hot and humid."
CLIENT_AGENT_SERVERS = {
    "hello_world_a2a_langgraph_client_agent": "http://localhost:8001",
    "hello_world_a2a_google_adk_client_agent": "http://localhost:8002",
    "hello_world_a2a_langchain_client_agent": "http://localhost:8001",
    "hello_world_a2a_langgraph_client_agent_lm_invoker": "http://localhost:8001",
}
PRINTING_CLIENT_AGENTS = {"hello_world_a2a_langchain_client_agent", "hello_world_a2a_langgraph_client_agent_lm_invoker"}
# Discovery is pointed at a loopback port nothing listens on; the warning names that address.
NO_AGENT_WARNING = "o agent found at http://127.0.0.1:"

ROWS += [
    Row(
        "adk-coordinator-runs-both-queries-after-a-failure",
        "hello_world_multi_agent_adk",
        (failure(500), answer("5 + 7 = 12.")),
        False,
        (
            "\n--- Running query 1: What is the weather in Tokyo? ---\nWeather Response: Error in agent execution: ",
            "\n--- Running query 2: What is 5 + 7? ---\nMath Response: 5 + 7 = 12.\n",
        ),
        output="out",
        also_on_stderr=("Error: 1 of 2 queries failed",),
        absent=("Task exception was never retrieved",),
    ),
    Row(
        "adk-coordinator-answers",
        "hello_world_multi_agent_adk",
        (answer("Tokyo: 25°C, clear skies."), answer("5 + 7 = 12.")),
        True,
        ("Weather Response: Tokyo: 25°C, clear skies.\n", "Math Response: 5 + 7 = 12.\n"),
    ),
    *(
        Row(
            f"client-agent-without-server-{module.removeprefix('hello_world_a2a_')}",
            module,
            (answer(NO_SERVER_ANSWER),),
            True,
            (f"{NO_SERVER_ANSWER}\n",) if module in PRINTING_CLIENT_AGENTS else (NO_AGENT_WARNING, NO_SERVER_ANSWER),
            discovery=url,
            output="out" if module in PRINTING_CLIENT_AGENTS else "err",
            also_on_stderr=(NO_AGENT_WARNING, "start a weather agent server first"),
        )
        for module, url in CLIENT_AGENT_SERVERS.items()
    ),
    Row(
        "stdio-mcp-started-elsewhere",
        "hello_world_langchain_mcp_stdio",
        (tool_call("get_weather_forecast", day="monday"), tool_result_answer),
        True,
        (f"{MONDAY}\n",),
        elsewhere=True,
    ),
    Row(
        "telemetry-app",
        "hello_world_sentry",
        (answer("The total is 85."),),
        True,
        ("HTTP/1.1 200 OK", "The total is 85.", "HTTP/1.1 500 Internal Server Error"),
        output="err",  # a logging program
        absent=("Error fetching", "Traceback"),  # the error route's deliberate error is one line
        server_port="free",
    ),
    Row(
        "telemetry-app-port-taken",
        "hello_world_sentry",
        (),
        False,
        (" on 127.0.0.1 is taken by another program: stop it, then run this example again",),
        absent=("HTTP status 404", "Error fetching"),
        server_port="taken",
    ),
]


def by_step(*replies: Any) -> Any:
    """One reply per step of a conversation, chosen by the tool answers it holds so far: conversations that
    share a server's script get the same replies in any interleaving."""

    def reply(body: dict[str, Any]) -> dict[str, Any]:
        chosen = replies[sum(message["role"] == "tool" for message in body["messages"])]
        return chosen(body) if callable(chosen) else chosen

    return reply


def server_group(module: str | None, replies: tuple[Any, ...]) -> tuple[str | None, str]:
    """Rows whose servers run the same program with the same replies share one server."""
    return module, repr(replies)


ARTIFACT_SERVER = server_group("hello_world_a2a_langgraph_artifact_server", ARTIFACT_REPLIES)


@pytest.fixture(scope="module")
def row_servers(fake_openai, example_servers) -> Callable[[tuple[str | None, str]], tuple[StartingServer, str]]:
    """`row_servers(group)`: the group's server, started on first use, and its API key (its script).

    A shared server's script holds one conversation's replies by step for each row of the group, and one more
    for the connector test below."""
    started: dict[tuple[str | None, str], tuple[StartingServer, str]] = {}

    def server_of(group: tuple[str | None, str]) -> tuple[StartingServer, str]:
        if group not in started:
            rows = [row for row in ROWS if server_group(row.server, row.server_replies) == group]
            module, replies = rows[0].server, rows[0].server_replies
            if len(rows) == 1 and group != ARTIFACT_SERVER:
                api_key = fake_openai.script(*replies)
            else:
                conversations = len(rows) + (group == ARTIFACT_SERVER)
                api_key = fake_openai.script(*[by_step(*replies)] * (len(replies) * conversations))
            started[group] = (example_servers(fake_openai, api_key, module), api_key)
        return started[group]

    return server_of


@pytest.fixture(scope="module")
def server_keys(row_servers) -> dict[str, str]:
    """The API key, and so the script, of each row's server."""
    return {
        row.id: row_servers(server_group(row.server, row.server_replies))[1] for row in ROWS if row.server is not None
    }


@pytest.fixture(scope="module")
def outcomes(fake_openai, row_servers, programs, server_keys, free_port, tmp_path_factory):
    """Every row's (exit status, standard output, standard error)."""
    servers = {row.id: row_servers(server_group(row.server, row.server_replies))[0] for row in ROWS if row.server}

    def discovered_at(row: Row) -> str:
        return servers[row.id].url() if row.server else f"http://127.0.0.1:{free_port()}"

    taken_port = urlsplit(fake_openai.root_url).port  # the fake provider answers 404 at "/"
    running = {
        row.id: programs(
            fake_openai,
            fake_openai.script(*row.replies),
            row.module,
            discovery=(row.discovery, discovered_at(row)) if row.discovery else None,
            # A program that serves and requests its own routes binds port 0: the system gives it a free port,
            # which no other program can take before it serves there.
            server_port={None: None, "free": 0, "taken": taken_port}[row.server_port],
            cwd=tmp_path_factory.mktemp("elsewhere") if row.elsewhere else None,
        )
        for row in ROWS
    }
    return {row_id: program.result() for row_id, program in running.items()}


@pytest.mark.parametrize("row", ROWS, ids=[row.id for row in ROWS])
def test_example_program_reports_its_outcome(outcomes, fake_openai, server_keys, row):
    code, out, err = outcomes[row.id]
    shown = {"out": out, "err": err}[row.output or ("out" if row.exit_ok else "err")]
    assert (code == 0) is row.exit_ok, f"exit status {code}\n--- stdout\n{out}\n--- stderr\n{err}"
    for text in row.expected:
        assert text in shown, f"{text!r} not in:\n{shown}"
    for text in row.also_on_stderr:
        assert text in err, f"{text!r} not in:\n{err}"
    for text in (*row.absent, "Error: Error: "):  # a prefix printed twice
        assert text not in out + err, f"{text!r} in:\n{out}\n{err}"
    assert "None" not in out.splitlines()
    assert "basic_pass_code7" not in out + err  # the tenant key sent with a request is never shown
    if row.server_asked_nothing:
        assert fake_openai.requests[server_keys[row.id]] == []


async def test_artifact_server_files_reach_the_connector_with_their_bytes_and_types(row_servers):
    server, _ = row_servers(ARTIFACT_SERVER)  # the artifact clients' server: its script holds this conversation too
    base_url = server.url()
    [card] = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url]))

    record = await A2AConnector.asend_to_agent(card, "A table and an image, please.")

    assert (record["status"], record["task_state"]) == ("success", "completed")
    files = {artifact["name"]: artifact for artifact in record["artifacts"] if artifact["content_type"] == "file"}
    assert {name: files[name]["mime_type"] for name in files} == {"items.csv": "text/csv", "badge.png": "image/png"}
    csv_rows = base64.b64decode(files["items.csv"]["file_data"]).decode("utf-8").splitlines()
    assert csv_rows == ["Item,Code", "Value1,Value1", "Value2,Value2"]
    png = base64.b64decode(files["badge.png"]["file_data"])
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    assert struct.unpack(">II", png[16:24]) == (120, 100)  # width and height from the image header
