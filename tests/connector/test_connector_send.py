"""Sending to a remote agent: the three entry points against a real A2A server."""

from __future__ import annotations

import asyncio
import base64
import gc
import json
import logging
import math
from decimal import Decimal
from fractions import Fraction

import httpx
import numpy as np
import pytest

from qorv_agents.exceptions import BlockingSendInRunningLoopError
from qorv_agents.utils import a2a_connector
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager
from tests.connector.conftest import build_scripted_app, make_card

pytestmark = pytest.mark.filterwarnings("ignore:A2AClient is deprecated:DeprecationWarning")


async def stream(card, message, **kwargs) -> list[dict]:
    return [record async for record in A2AConnector.astream_to_agent(card, message, **kwargs)]


# -- the three forms ----------------------------------------------------------


async def test_stream_reports_status_tool_progress_and_streamed_answer(agent_card):
    records = await stream(agent_card, "tools")
    assert [(r["task_state"], r["content"], r["final"]) for r in records] == [
        ("working", "Thinking", False),
        ("working", "Processing with tools: get_weather", False),
        ("working", "Completed get_weather", False),
        ("working", "The weather ", False),
        ("working", "is sunny", False),
        ("working", ".", False),
        ("completed", "The weather is sunny.", True),
    ]
    call, result = records[1]["metadata"], records[2]["metadata"]
    assert (call["kind"], call["status"]) == ("agent_step", "running")
    assert (result["kind"], result["status"], result["time"]) == ("agent_step", "finished", 1.5)
    # the step time of the tool result adds up into the final record
    assert records[-1]["metadata"]["kind"] == "final_response"
    assert records[-1]["metadata"]["time"] == 1.5
    assert [a["artifact_id"] for a in records[-1]["artifacts"]] == ["stream-1"]
    assert len({r["task_id"] for r in records}) == 1


async def test_asend_aggregates_files_and_final_answer(agent_card):
    result = await A2AConnector.asend_to_agent(agent_card, "files")
    assert list(result) == ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "Here are your files",
        True,
    )
    assert [(a["artifact_id"], a["file_name"]) for a in result["artifacts"]] == [
        ("table-1", "t.csv"),
        ("chart-1", "c.png"),
        ("table-2", "u.csv"),
    ]
    assert result["artifacts"][1]["file_uri"] == "http://files.invalid/c.png"
    assert result["metadata"]["source"] == "scripted"
    assert result["task_id"] and result["context_id"]


async def test_stream_lists_each_artifact_under_its_own_id(agent_card):
    records = await stream(agent_card, "files")
    second_table = records[2]
    assert second_table["content"] == "File artifact: u.csv (12 bytes base64 data)"
    assert [(a["artifact_id"], a["file_data"]) for a in second_table["artifacts"]] == [("table-2", base64.b64encode(b"x,y\n3,4").decode())]


def test_blocking_send_without_running_loop(agent_card, caplog):
    with caplog.at_level(logging.INFO, logger="qorv_agents.utils.a2a_connector"):
        result = A2AConnector.send_to_agent(agent_card, "whole-task")
    assert caplog.messages.count("No running loop, safe to use asyncio.run()") == 1
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "whole answer",
        True,
    )
    assert [(a["artifact_id"], a["parts"]) for a in result["artifacts"]] == [("a-1", 1)]


async def test_blocking_send_inside_running_loop_refuses_at_once(agent_card, measure_loop_stall):
    # Waiting here would block the loop, and deadlock it if the remote agent were served by it.
    async with measure_loop_stall() as meter:
        with pytest.raises(BlockingSendInRunningLoopError, match="await asend_to_agent") as caught:
            A2AConnector.send_to_agent(agent_card, "slow")
    assert isinstance(caught.value, RuntimeError)
    assert meter.longest < 0.5  # the remote would take a second to answer


async def test_blocking_send_from_a_worker_thread_keeps_the_loop_free(agent_card, measure_loop_stall):
    gc.collect()  # a full collection due now would stall the loop whatever the send does
    async with measure_loop_stall() as meter:
        result = await asyncio.to_thread(A2AConnector.send_to_agent, agent_card, "slow")
    assert (result["status"], result["content"]) == ("success", "late")
    assert meter.longest < 0.5  # the remote takes a second to answer


async def test_plain_message_answer_is_not_final(agent_card):
    result = await A2AConnector.asend_to_agent(agent_card, "message")
    assert (result["status"], result["task_state"], result["content"], result["final"], result["artifacts"]) == (
        "success",
        "working",
        "plain reply",
        False,
        [],
    )


@pytest.mark.parametrize(
    ("scenario", "content", "artifact_ids"),
    [
        ("answer-in-status", "The answer is 42.", []),
        ("file-only", "File artifact: t.csv (12 bytes base64 data)", ["table-1"]),
        ("file-only-task", "File artifact: t.csv (12 bytes base64 data)", ["table-1"]),
        ("text-artifact-then-complete", "Forty-two.", ["answer-1"]),
    ],
)
async def test_completed_answer_outside_the_answer_artifact_is_final(agent_card, scenario, content, artifact_ids):
    last = (await stream(agent_card, scenario))[-1]
    assert (last["status"], last["task_state"], last["content"], last["final"]) == ("success", "completed", content, True)
    assert last["metadata"]["kind"] == "final_response"

    result = await A2AConnector.asend_to_agent(agent_card, scenario)
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        content,
        True,
    )
    assert [a["artifact_id"] for a in result["artifacts"]] == artifact_ids
    if artifact_ids and scenario.startswith("file"):
        assert (result["artifacts"][0]["file_name"], result["artifacts"][0]["has_file_data"]) == ("t.csv", True)


async def test_odd_progress_events_do_not_end_the_stream(agent_card):
    records = await stream(agent_card, "odd-parts")
    assert [(r["status"], r["content"], r["final"]) for r in records] == [
        ("success", "Looking it up", False),
        ("success", "Completed unknown", False),
        ("success", "All done.", True),
    ]
    assert records[0]["metadata"]["tool_info"]["tool_calls"][0] == {"name": "lookup"}


async def test_request_settings_are_not_handed_back(agent_card):
    metadata = {"tool_configs": {"get_weather": {"api_key": "SECRET-KEY-123"}}, "user_id": "u1"}
    records = await stream(agent_card, "settings-echoed", metadata=metadata)
    assert [r["content"] for r in records] == ["Thinking", "Processing with tools: get_weather", "Sunny"]
    assert "SECRET-KEY-123" not in repr(records)
    assert all(r["metadata"]["user_id"] == "u1" for r in records)
    result = await A2AConnector.asend_to_agent(agent_card, "settings-echoed", metadata=metadata)
    assert "SECRET-KEY-123" not in repr(result) and result["metadata"]["user_id"] == "u1"


async def test_request_metadata_reaches_the_remote_agent(agent_card):
    metadata = {"tool_configs": {"get_weather": {"units": "metric"}}}
    result = await A2AConnector.asend_to_agent(agent_card, "echo", metadata=metadata, unused_option=1)
    assert json.loads(result["content"])["metadata"] == metadata


# -- remote failures ------------------------------------------------------------


@pytest.mark.parametrize(
    ("scenario", "state", "content"),
    [
        ("fail", "failed", "disk full"),
        ("fail-silent", "failed", "Remote task failed"),
        ("cancel-silent", "canceled", "Remote task canceled"),
        ("reject", "rejected", "not allowed here"),
        ("fail-not-final", "failed", "quota exceeded"),
    ],
)
async def test_remote_task_that_ends_without_answer(agent_card, scenario, state, content):
    last = (await stream(agent_card, scenario))[-1]
    assert (last["status"], last["task_state"], last["content"], last["final"]) == ("error", state, content, True)

    result = await A2AConnector.asend_to_agent(agent_card, scenario)
    assert (result["status"], result["task_state"], result["content"], result["final"]) == ("error", state, content, True)
    assert result["task_id"]


@pytest.mark.parametrize(
    ("scenario", "options", "code", "text"),
    [
        ("bogus", {}, -32602, "unknown scenario 'bogus'"),
        ("tools", {"task_id": "no-such-task"}, -32001, "Task no-such-task was specified but does not exist"),
    ],
)
async def test_jsonrpc_error_ends_stream_with_its_code_and_message(agent_card, scenario, options, code, text):
    records = await stream(agent_card, scenario, **options)
    assert len(records) == 1
    assert records[0]["status"] == "error"
    assert records[0]["code"] == code
    assert text in records[0]["message"] and str(code) in records[0]["message"]

    result = await A2AConnector.asend_to_agent(agent_card, scenario, **options)
    assert (result["status"], result["task_state"], result["final"]) == ("error", "failed", True)
    assert result["content"] == records[0]["message"]


async def test_remote_without_events_gives_no_response_received(agent_card):
    assert await stream(agent_card, "silent") == [
        {"status": "error", "error_type": "no_response", "message": "No response received"}
    ]
    result = await A2AConnector.asend_to_agent(agent_card, "silent")
    assert result == {
        "status": "error",
        "task_state": "failed",
        "content": "No response received",
        "task_id": "",
        "context_id": "",
        "final": True,
        "artifacts": [],
        "metadata": {"kind": "final_response", "message": {"en": "Agent execution finished"}, "status": "stopped", "time": 0.0},
        "error_type": "no_response",
    }


async def test_unreachable_agent(dead_agent_card):
    records = await stream(dead_agent_card, "tools")
    assert len(records) == 1
    assert records[0]["error_type"] == "client_side_exception"
    assert records[0]["message"].startswith("An unexpected error occurred: ")

    result = await A2AConnector.asend_to_agent(dead_agent_card, "tools")
    assert (result["status"], result["task_id"], result["context_id"]) == ("error", "", "")
    assert result["error_type"] == "client_side_exception"
    assert result["content"].startswith("An unexpected error occurred: ")


async def _refuses_credentials(scope, receive, send):
    """A gateway in front of the remote agent that refuses the caller's credentials with a plain page."""
    await send({"type": "http.response.start", "status": 401, "headers": [(b"content-type", b"text/html")]})
    await send({"type": "http.response.body", "body": b"<html>sign in</html>"})


@pytest.mark.parametrize("streaming", [True, False], ids=["stream", "message-send"])
async def test_a_refused_call_shows_no_secret_of_the_remote_url(serve_on_loopback, streaming):
    with serve_on_loopback(_refuses_credentials, lifespan="off") as url:
        card = make_card(url.replace("http://", "http://alice:pw-S3CRET@") + "/?api_key=K-S3CRET", streaming=streaming)
        records = await stream(card, "tools")
        result = await A2AConnector.asend_to_agent(card, "tools")
    shown = [records[-1]["message"], result["content"]]
    named = f"'scripted' at {url}/ (the rest of its address not shown)"
    assert all("401" in text and named in text for text in shown), shown
    assert [text for text in shown if "S3CRET" in text] == []


async def test_http_kwargs_of_none_are_the_connectors_defaults(agent_card):
    def told(records: list[dict]) -> list[tuple]:
        return [(record["status"], record.get("content"), record["final"]) for record in records]

    records = await stream(agent_card, "tools", http_kwargs=None)
    assert told(records) == told(await stream(agent_card, "tools"))
    assert records[-1]["final"] is True


SECONDS = "http_kwargs: timeout must be seconds (a number of 0 or more, None for no limit"
# Options the HTTP client cannot be made with or cannot wait on: each failure names http_kwargs and what was wrong.
UNUSABLE_HTTP_KWARGS = {
    "a list": ([], "http_kwargs must be a mapping of the HTTP client's options (httpx.AsyncClient's) or None, got a list"),
    "an unknown option": (
        {"nonsense": 1},
        "http_kwargs: 'nonsense' is no option of the HTTP client (httpx.AsyncClient); its options are auth,",
    ),
    "two unknown options": ({"retries": 3, 7: 1}, "http_kwargs: 'retries', 7 are no options of the HTTP client"),
    "a text for seconds": ({"timeout": "x"}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got 'x'"),
    "negative seconds": ({"timeout": -1}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got -1"),
    "NaN seconds": ({"timeout": httpx.Timeout(5.0, read=math.nan)}, SECONDS),
    "a text in a tuple": ({"timeout": (1.0, "x")}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got (1.0, 'x')"),
    "an empty tuple": ({"timeout": ()}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got ()"),
    # The HTTP client cannot add a Decimal to its clock's float, and a bool is no seconds.
    "a Decimal for seconds": ({"timeout": Decimal(5)}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got Decimal('5')"),
    "a bool for seconds": ({"timeout": True}, f"{SECONDS}, a tuple of them or an httpx.Timeout), got True"),
    "a missing CA bundle": (
        {"verify": "no-such-ca-bundle.pem"},
        "http_kwargs: the HTTP client (httpx.AsyncClient) could not read the file its options name "
        "(verify='no-such-ca-bundle.pem'): [Errno 2] No such file or directory",
    ),
    "a missing certificate": (
        {"cert": ("no-such-cert.pem", "no-such-key.pem")},
        "http_kwargs: the HTTP client (httpx.AsyncClient) could not read the file its options name "
        "(cert=('no-such-cert.pem', 'no-such-key.pem')): [Errno 2] No such file or directory",
    ),
    "a missing certificate with its key's password": (
        {"cert": ("no-such-cert.pem", "no-such-key.pem", "pw")},
        "http_kwargs: the HTTP client (httpx.AsyncClient) could not read the file its options name "
        "(cert=('no-such-cert.pem', 'no-such-key.pem', ***)): [Errno 2] No such file or directory",
    ),
    "a header value with a trailing space": (
        {"headers": {"X-Token": "t "}},
        "http_kwargs: headers['X-Token'] begins or ends with a space or tab",
    ),
    "a header value of a NUL": (
        {"headers": httpx.Headers({"X-Token": "a\x00b"})},
        "http_kwargs: headers['X-Token'] holds a NUL, vertical tab or form feed",
    ),
    "a header value outside ASCII": (
        {"headers": {"X-Token": "caf\u00e9"}},
        "http_kwargs: headers['X-Token'] holds a character outside ASCII (give the value as bytes to send others)",
    ),
    "a header name of a blank": (
        {"headers": {"X Token": "t"}},
        "http_kwargs: headers: the name of item 1 is no header name (letters, digits and !#$%&'*+-.^_`|~ only; "
        "not shown: it may hold a credential)",
    ),
    "headers of a number": ({"headers": 5}, "http_kwargs: the HTTP client (httpx.AsyncClient) refused its options: 'int'"),
    "limits of a number": ({"limits": 5}, "http_kwargs: the HTTP client (httpx.AsyncClient) refused its options: 'int'"),
}


# httpx still reads files named by verify and cert, with a warning that the options will change.
@pytest.mark.filterwarnings("ignore:`verify=<str>` is deprecated:DeprecationWarning")
@pytest.mark.filterwarnings("ignore:`cert=...` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("streamed", [True, False], ids=["astream_to_agent", "asend_to_agent"])
@pytest.mark.parametrize(("http_kwargs", "said"), UNUSABLE_HTTP_KWARGS.values(), ids=UNUSABLE_HTTP_KWARGS)
async def test_unusable_http_kwargs_fail_naming_the_option_and_what_was_wrong(agent_card, http_kwargs, said, streamed):
    if streamed:
        [record] = await stream(agent_card, "whole-task", http_kwargs=http_kwargs)
        text = record["message"]
    else:
        record = await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs=http_kwargs)
        text = record["content"]
    assert record["status"] == "error", record
    assert text.startswith("An unexpected error occurred: " + said), text


SECRET = "q8Zr2S3CRET77"
NOT_PEM = __file__  # a file that holds no certificate nor key
# Options holding a credential the call cannot use: refused before anything is sent, whether the remote is up
# or down, naming the option and never the credential (the text reaches the model and the logs).
SECRET_HTTP_KWARGS = {
    "a key read from a file": (
        {"headers": {"X-Api-Key": f"{SECRET}\n"}},
        "http_kwargs: headers['X-Api-Key'] holds a line break",
    ),
    "a bearer token ending in CRLF, as pairs of bytes": (
        {"headers": [(b"Authorization", f"Bearer {SECRET}\r\n".encode())]},
        "http_kwargs: headers['Authorization'] holds a line break",
    ),
    "a cookie read from a file": (
        {"cookies": {"session": f"{SECRET}\n"}},
        "http_kwargs: cookies['session'] holds a line break",
    ),
    "a cookie holding a character outside ASCII": (
        {"cookies": {"session": f"{SECRET}\u00e9"}},
        "http_kwargs: cookies['session'] holds a character outside ASCII",
    ),
    # A name the caller chose that names no credential may be one (a token given as a name): told by its place.
    "a value with a trailing space under a name of the caller's": (
        {"headers": {"Accept": "*/*", f"Tok{SECRET}": "t "}},
        "http_kwargs: headers item 2 (its name not shown) begins or ends with a space or tab",
    ),
    "a cookie holding a line break under a name of the caller's": (
        {"cookies": {"theme": "dark", SECRET: "v\n"}},
        "http_kwargs: cookies item 2 (its name not shown) holds a line break",
    ),
    "a header name of a blank, a whole header given as a name": (
        {"headers": {"Accept": "*/*", f"Authorization: Bearer {SECRET}": "t"}},
        "http_kwargs: headers: the name of item 2 is no header name (letters, digits and !#$%&'*+-.^_`|~ only; "
        "not shown: it may hold a credential)",
    ),
    "auth as a list": (
        {"auth": ["user", SECRET]},
        "http_kwargs: auth must be a (user name, password) tuple, an httpx.Auth or a callable, got a list "
        "(not shown: it may hold a password)",
    ),
    "a proxy without a scheme": (
        {"proxy": f"puser:{SECRET}@127.0.0.1:1"},
        "http_kwargs: proxy is no URL the HTTP client takes for a proxy (http://, https://, socks5:// or socks5h:// "
        "and a host; not shown: it may hold a password)",
    ),
    "a base URL whose password reads as a port": (
        {"base_url": f"http://user:{SECRET}"},
        "http_kwargs: the HTTP client (httpx.AsyncClient) refused its options: an address among them (base_url, "
        "mounts) cannot be read as a URL (not shown: it may hold a password)",
    ),
    "a client key's password, its files missing": (
        {"cert": ("/tmp/no-such-client.pem", "/tmp/no-such-client.key", SECRET)},
        "http_kwargs: the HTTP client (httpx.AsyncClient) could not read the file its options name "
        "(cert=('/tmp/no-such-client.pem', '/tmp/no-such-client.key', ***)): [Errno 2] No such file or directory",
    ),
    "a client key's password that opens no key": (
        {"verify": False, "cert": (NOT_PEM, NOT_PEM, SECRET)},
        "http_kwargs: the HTTP client (httpx.AsyncClient) could not load the certificate or key its options name "
        f"(cert=({NOT_PEM!r}, {NOT_PEM!r}, ***)): [SSL] PEM lib (_ssl.c:",
    ),
}


async def streamed_text(card, http_kwargs) -> str:
    return (await stream(card, "whole-task", http_kwargs=http_kwargs))[-1]["message"]


async def sent_text(card, http_kwargs) -> str:
    return (await A2AConnector.asend_to_agent(card, "whole-task", http_kwargs=http_kwargs))["content"]


async def blocking_sent_text(card, http_kwargs) -> str:
    return (await asyncio.to_thread(A2AConnector.send_to_agent, card, "whole-task", http_kwargs=http_kwargs))["content"]


async def tool_text(card, http_kwargs) -> str:
    (tool,) = A2AToolManager().register_resources([card], http_kwargs=http_kwargs)
    return str(await tool.ainvoke({"query": "whole-task"}))


@pytest.mark.filterwarnings("ignore:`cert=...` is deprecated:DeprecationWarning")
@pytest.mark.parametrize(
    "call", [streamed_text, sent_text, blocking_sent_text, tool_text], ids=["stream", "asend", "send", "tool"]
)
@pytest.mark.parametrize("remote", ["up", "down"])
@pytest.mark.parametrize(("http_kwargs", "said"), SECRET_HTTP_KWARGS.values(), ids=SECRET_HTTP_KWARGS)
async def test_http_kwargs_holding_a_credential_fail_without_it(request, caplog, call, remote, http_kwargs, said):
    card = request.getfixturevalue("agent_card" if remote == "up" else "dead_agent_card")
    with caplog.at_level(logging.DEBUG):
        text = await call(card, http_kwargs)
    assert f"An unexpected error occurred: {said}" in text, text
    assert SECRET not in text and SECRET not in caplog.text


@pytest.mark.parametrize("call", [streamed_text, sent_text], ids=["stream", "asend"])
async def test_a_header_the_http_library_refuses_is_not_quoted(agent_card, call):
    # The last word on what is sent: a value no check before it caught (a cookie ending in a blank) stays unshown.
    text = await call(agent_card, {"cookies": {"session": f"{SECRET} "}})
    assert text == (
        "An unexpected error occurred: Could not send the request to the remote agent "
        f"'scripted' at {agent_card.url}: Illegal header value (not shown)"
    )


TWO_WAYS = (
    "is not a valid URL: it reads two ways, as an '@' after a '/', '?' or '#' ends either a password holding that "
    "character or nothing (an '@' of the path or query); one of them must be percent-encoded: an '@' of the path "
    "or query as %40, or a password's '@', '/', '?' and '#' as %40, %2F, %3F and %23"
)
UNUSABLE_CARD_ADDRESSES = {
    "ftp": ("ftp://127.0.0.1:9/a2a", "ftp://127.0.0.1:9/a2a is no http:// or https:// address"),
    "no scheme": ("127.0.0.1:9/a2a", "127.0.0.1:9/a2a is no http:// or https:// address"),
    "empty": ("", "it is empty"),
    **{f"blanks around it ({name})": (f"{before}http://127.0.0.1:9/a2a{after}",
                                      "http://127.0.0.1:9/a2a has blanks or invisible characters around it")
       for name, before, after in [("a line break", "", "\n"), ("a leading blank", " ", ""),
                                   ("a zero-width space", "", "\u200b"), ("a no-break space", "", "\xa0")]},
    # A peer's card may give an address of megabytes: it is named cut where a path's segment ends (a key cut short
    # would be too short for the maskers to know), with its length.
    "a long address with a blank before it": (
        " http://127.0.0.1:9/" + "a" * 4_000_000,
        "http://127.0.0.1:9… (an address of 4000019 characters)",
    ),
    "a long address whose key a cut would split": (
        " http://127.0.0.1:9/" + "a" * 160 + "/sk-S3CRETVAL9abcdefghij0123456789",
        "http://127.0.0.1:9/" + "a" * 160 + "… (an address of 213 characters)",
    ),
    "a long address without a scheme, a '://' past the cut": (
        " 127.0.0.1:9/" + "a" * 4_000_000 + "://x",
        "127.0.0.1:9… (an address of 4000016 characters) has blanks",
    ),
    "an unclosed IPv6 host": ("http://[::1", "it cannot be read as a URL"),
    "a port of a password": (f"http://user:{SECRET}", "it cannot be read as a URL"),
    "a host of no IDNA name": ("http://xn--/a2a", "it cannot be read as a URL"),
    "an address past the HTTP client's length": (
        "http://127.0.0.1:9/" + "a" * 65_518,
        "it is longer than the 65,536 characters the HTTP client takes",
    ),
    "no host": ("http:///a2a", "it names no host"),
    "a port past the last": ("http://127.0.0.1:65536/a2a", "its port 65536 is past 65535"),
    "a port past the last after a user part": (f"http://u:{SECRET}@[::1]:99999/a2a", "its port 99999 is past 65535"),
    "a negative port": ("http://127.0.0.1:-1/a2a", "its port -1 is not between 0 and 65535"),
    "a key of digits as the port": ("http://127.0.0.1:98765432109876543210/a2a", "its port (20 digits) is past 65535"),
    # Without a scheme and "://" no user part's start is known: all before the last "@" is hidden.
    "a user part without a scheme": (
        f"admin:{SECRET}@10.0.0.5:8080/a2a",
        "***@10.0.0.5:8080/a2a is no http:// or https:// address",
    ),
    "a user part and a host name without a scheme": (
        f"admin:{SECRET}@agents.internal:8080/a2a?key={SECRET}",
        "***@agents.internal:8080/a2a (the rest of its address not shown) is no http:// or https:// address",
    ),
    "a user part after a scheme missing its ':'": (
        f"http//u:{SECRET}@127.0.0.1:9/failed",
        "***@127.0.0.1:9/failed is no http:// or https:// address",
    ),
    "a user part after '//' alone": (f"//u:{SECRET}@10.0.0.9/x", "***@10.0.0.9/x is no http:// or https:// address"),
    # A password holding a raw "/", "?" or "#", where the URL parser ends the authority: hidden to the last "@".
    # A host and port, then an '@' past a '/', '?' or '#', reads two ways: the HTTP client's host and port, or a
    # user part whose password runs to the '@'. Neither is named: its scheme alone is shown, never a host the
    # request does not go to.
    "a password of digits, then a '/', '?' and '#'": (
        f"ftp://admin:1/{SECRET}?#@10.0.0.5:21/a2a",
        "ftp:// (the rest of its address not shown) is no http:// or https:// address",
    ),
    "an '@' in the path after a port": (
        f"ftp://127.0.0.1:21/users/@{SECRET}",
        "ftp:// (the rest of its address not shown) is no http:// or https:// address",
    ),
    "an '@' in the path after a host alone": (
        "ftp://agents.example.com/v1/@acme/agent",
        "ftp://agents.example.com/v1/@acme/agent is no http:// or https:// address",
    ),
    "a password holding a '/' without a scheme": (
        f"admin:p/{SECRET}@10.0.0.5:8080/a2a",
        "***@10.0.0.5:8080/a2a is no http:// or https:// address",
    ),
    "a scheme without '//'": (
        f"http:admin:{SECRET}@10.0.0.5/a2a",
        "it names no host",
    ),
    # An http(s) address whose '@' past a '/' or '?' reads two ways goes as written to the host and port the HTTP
    # client reads, the part the maskers read as a password in its path or query: refused, its scheme alone shown.
    **{
        f"an http address whose '{mark}' before an '@' reads two ways": (
            f"http://localhost:9{mark}{SECRET}@127.0.0.1:9/a2a",
            f"http:// (the rest of its address not shown) {TWO_WAYS}",
        )
        for mark in "/?"
    },
    "an https address whose '@' in the path follows no '/'": (
        f"https://127.0.0.1:9/a2a/x{SECRET}@b",
        f"https:// (the rest of its address not shown) {TWO_WAYS}",
    ),
}


ENTRY_POINTS = {"stream": streamed_text, "asend": sent_text, "send": blocking_sent_text, "tool": tool_text}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS)
@pytest.mark.parametrize(("url", "why"), UNUSABLE_CARD_ADDRESSES.values(), ids=UNUSABLE_CARD_ADDRESSES)
async def test_a_card_address_no_request_can_go_to_is_refused_naming_the_agent(caplog, call, url, why):
    with caplog.at_level(logging.DEBUG):
        text = await call(make_card(url), None)
    said = f"The card of the remote agent 'scripted' gives an address no request can go to: {why}"
    assert f"An unexpected error occurred: {said}" in text and SECRET not in text, text
    assert SECRET not in caplog.text


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS)
async def test_a_relative_card_address_reading_two_ways_under_the_base_url_is_refused(caplog, call):
    # Joined with the client's base URL, the address is sent as the client reads it: checked so, named by its scheme.
    with caplog.at_level(logging.DEBUG):
        text = await call(make_card(f"/{SECRET}@127.0.0.1:9/a2a"), {"base_url": "http://localhost:9"})
    said = f"gives an address no request can go to: http:// (the rest of its address not shown) {TWO_WAYS}"
    assert said in text and SECRET not in text, text
    assert SECRET not in caplog.text


@pytest.mark.parametrize("address", ["/", "/?via=base"], ids=["root", "with-a-query"])
async def test_a_relative_card_address_goes_to_the_clients_base_url(a2a_server_url, address):
    card, http_kwargs = make_card(address), {"base_url": a2a_server_url.rstrip("/")}
    records = await stream(card, "whole-task", http_kwargs=http_kwargs)
    assert (records[-1]["task_state"], records[-1]["final"]) == ("completed", True), records
    assert await sent_text(card, http_kwargs) == records[-1]["content"]
    assert records[-1]["content"] in await tool_text(card, http_kwargs)


@pytest.mark.parametrize(
    ("address", "why_without_base"),
    [
        *[(address, "is no http:// or https:// address") for address in ["ok", "/ok", "a2a/v1", "127.0.0.1:9/a2a"]],
        # No host: the HTTP client sends it under its base URL, as it does any address without one.
        ("http:///a2a", "it names no host"),
    ],
)
def test_a_relative_card_address_is_checked_joined_with_the_base_url(address, why_without_base):
    # Checked as the client the request goes through builds it.
    with httpx.Client(base_url="http://127.0.0.1:9/agents/") as based, httpx.Client() as unbased:
        a2a_connector.sending.check_card_address(make_card(address), based)
        assert based.build_request("POST", address).url.host == "127.0.0.1"
        with pytest.raises(a2a_connector.sending.RemoteAgentError, match=why_without_base):
            a2a_connector.sending.check_card_address(make_card(address), unbased)


@pytest.mark.parametrize("address", ["http://xn--/", "https://xn--a.example/", "http://[zz]/"],
                         ids=["a host of no IDNA name", "a label of no IDNA name", "a bracketed host of no address"])
@pytest.mark.parametrize("with_client", [False, True], ids=["alone", "with a client"])
def test_an_address_that_cannot_be_read_is_refused_alike_with_or_without_a_client(address, with_client):
    with httpx.Client() as client:
        with pytest.raises(a2a_connector.sending.RemoteAgentError, match="it cannot be read as a URL"):
            a2a_connector.sending.check_card_address(make_card(address), client if with_client else None)


# -- time limits ------------------------------------------------------------------

# What a call waits for at most when its options say nothing: a few seconds for the connection, a
# minute of silence, a minute for a free connection.
DEFAULT_TIMEOUT = httpx.Timeout(
    connect=a2a_connector.http_clients.CONNECT_SECONDS,
    read=a2a_connector.http_clients.SILENCE_SECONDS,
    write=a2a_connector.http_clients.SILENCE_SECONDS,
    pool=a2a_connector.POOL_WAIT_SECONDS,
)


def test_the_default_limits_are_bounded():
    assert 1 <= DEFAULT_TIMEOUT.connect <= 10
    assert 10 <= DEFAULT_TIMEOUT.read <= 120 and DEFAULT_TIMEOUT.write == DEFAULT_TIMEOUT.read
    assert DEFAULT_TIMEOUT.pool is not None and DEFAULT_TIMEOUT.pool <= 120


@pytest.mark.parametrize(
    ("options", "timeout"),
    [
        ({}, DEFAULT_TIMEOUT),
        ({"http_kwargs": None}, DEFAULT_TIMEOUT),
        ({"http_kwargs": {"headers": {"x-test": "1"}}}, DEFAULT_TIMEOUT),
        ({"http_kwargs": {"timeout": 7.0}}, httpx.Timeout(7.0)),
    ],
    ids=["no-options", "none", "headers", "timeout"],
)
async def test_calls_share_one_client_per_loop_and_configuration(agent_card, made_clients, options, timeout):
    for _ in range(3):
        result = await A2AConnector.asend_to_agent(agent_card, "whole-task", **options)
        assert result["status"] == "success"
    records = await stream(agent_card, "whole-task", **options)
    assert records[-1]["final"] is True
    assert [client.timeout for client in made_clients] == [timeout]
    await A2AConnector.aclose_http_clients()
    assert made_clients[0].is_closed


async def test_each_configuration_has_its_own_client(agent_card, made_clients):
    await A2AConnector.asend_to_agent(agent_card, "whole-task")
    await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs={"timeout": 3.0})
    await A2AConnector.asend_to_agent(agent_card, "whole-task")
    assert [client.timeout for client in made_clients] == [
        DEFAULT_TIMEOUT,
        httpx.Timeout(3.0),
    ]


def test_clients_close_with_their_loop(agent_card, made_clients):
    # asyncio.run shuts the loop's asynchronous generators down before closing it.
    asyncio.run(A2AConnector.asend_to_agent(agent_card, "whole-task"))
    asyncio.run(A2AConnector.asend_to_agent(agent_card, "whole-task"))
    assert len(made_clients) == 2
    assert all(client.is_closed for client in made_clients)


async def test_options_that_are_not_plain_data_get_a_client_per_call(agent_card, made_clients):
    transport = httpx.AsyncHTTPTransport()
    for _ in range(2):
        result = await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs={"transport": transport})
        assert result["status"] == "success"
    assert len(made_clients) == 2 and all(client.is_closed for client in made_clients)


@pytest.mark.parametrize(
    ("http_kwargs", "timeout"),
    [(None, DEFAULT_TIMEOUT), ({"timeout": 3.0}, httpx.Timeout(3.0))],
)
async def test_client_pair_follows_the_same_time_limit_rule(agent_card, http_kwargs, timeout):
    http_client, a2a_client = A2AConnector._create_a2a_client(agent_card, http_kwargs)
    try:
        assert http_client.timeout == timeout
        assert a2a_client is not None
    finally:
        await http_client.aclose()


@pytest.mark.parametrize("seconds", [np.int64(5), np.float32(2.5), Fraction(5, 2), math.inf], ids=repr)
@pytest.mark.parametrize("streaming", [True, False], ids=["stream", "message-send"])
async def test_any_real_number_of_seconds_is_a_timeout(a2a_server_url, non_streaming_server_url, seconds, streaming):
    card = make_card(a2a_server_url if streaming else non_streaming_server_url, streaming=streaming)
    result = await A2AConnector.asend_to_agent(card, "whole-task", http_kwargs={"timeout": (seconds, 5, seconds, 5)})
    assert result["status"] == "success", result


@pytest.mark.parametrize("streaming", [True, False], ids=["stream", "message-send"])
async def test_a_call_cut_by_closing_the_clients_says_so(a2a_server_url, non_streaming_server_url, streaming):
    card = make_card(a2a_server_url if streaming else non_streaming_server_url, streaming=streaming)
    records = A2AConnector.astream_to_agent(card, "hang", http_kwargs={"timeout": 30})
    first = await anext(records)  # the remote's task is open, its answer awaited (streamed or polled)
    assert first["status"] != "error", first
    await A2AConnector.aclose_http_clients()
    last = [record async for record in records][-1]
    assert last["status"] == "error"
    assert last["message"] == (
        f"An unexpected error occurred: Lost the connection to the remote agent 'scripted' at {card.url}: "
        "the HTTP client was closed (aclose_http_clients)"
    )


async def test_given_timeout_cuts_a_quiet_stream(agent_card):
    records = await stream(agent_card, "slow", http_kwargs={"timeout": 0.2})
    assert [r["status"] for r in records] == ["error"]
    assert "timed out" in records[0]["message"]


# -- aggregation ------------------------------------------------------------------


def final(content, artifacts=None, **extra):
    record = {"status": "success", "task_state": "completed", "content": content, "task_id": "t", "context_id": "c", "final": True}
    if artifacts is not None:
        record["artifacts"] = artifacts
    record["metadata"] = {"kind": "final_response", "n": content}
    return {**record, **extra}


def working(content, **extra):
    record = {"status": "success", "task_state": "working", "content": content, "task_id": "t", "context_id": "c", "final": False}
    record["metadata"] = {"kind": "agent_default", "n": content}
    return {**record, **extra}


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        (
            [final("first", ["A"]), working("later")],
            {"content": "later", "final": False, "artifacts": ["A"], "metadata": {"kind": "agent_default", "n": "later"}},
        ),
        ([final("one", ["A"]), final("two", ["B"])], {"content": "two", "artifacts": ["B"]}),
        ([final("one", ["A"]), final("two")], {"artifacts": []}),
        ([working("a"), {"status": "success", "content": "b", "final": False}], {"task_id": "", "task_state": "working"}),
        ([working("a"), working("b", metadata={})], {"content": "b", "metadata": {"kind": "agent_default", "n": "a"}}),
        ([working("a", task_id=None)], {"task_id": None}),
        (
            [working("a"), {"status": "error", "error_type": "x", "message": "remote broke"}, final("never")],
            {"status": "error", "task_state": "failed", "content": "remote broke", "task_id": "", "final": True},
        ),
        ([{"status": "error", "error_type": "x", "task_id": "t9"}], {"content": "Unknown error", "task_id": "t9"}),
        (
            [working("a"), final("disk full", status="error", task_state="failed"), final("never")],
            {"status": "error", "task_state": "failed", "content": "disk full", "task_id": "t", "final": True},
        ),
    ],
)
async def test_asend_aggregation(monkeypatch, records, expected):
    async def scripted(agent_card, message, **kwargs):
        for record in records:
            yield record

    monkeypatch.setattr(A2AConnector, "astream_to_agent", staticmethod(scripted))
    result = await A2AConnector.asend_to_agent(None, "q")
    assert {key: result[key] for key in expected} == expected


async def test_asend_turns_raised_error_into_failure_record(monkeypatch, caplog):
    async def broken(agent_card, message, **kwargs):
        yield {"status": "success", "content": "partial", "final": False}
        raise RuntimeError("boom")

    monkeypatch.setattr(A2AConnector, "astream_to_agent", staticmethod(broken))
    result = await A2AConnector.asend_to_agent(None, "q")
    assert (result["status"], result["content"], result["final"], result["metadata"]["status"]) == (
        "error",
        "Error during message sending: boom",
        True,
        "stopped",
    )
    assert "Error in asend_to_agent: boom" in caplog.text


# An exception quoting the user's message (an e-mail address) and a credential, and what the caller may read of it.
QUOTING_ERROR = "refused for alice@example.com with api_key=K-123456 at http://bob:Pw-9@remote.example/a2a"


async def _failed_stream_record(monkeypatch):
    def refused(message, options):
        raise ValueError(QUOTING_ERROR)

    monkeypatch.setattr(a2a_connector.connector, "streaming_request", refused)
    [record] = await stream(None, "q")
    return record["message"]


async def _failed_send_content(monkeypatch):
    async def broken(agent_card, message, **kwargs):
        raise RuntimeError(QUOTING_ERROR)
        yield  # an async generator

    monkeypatch.setattr(A2AConnector, "astream_to_agent", staticmethod(broken))
    return (await A2AConnector.asend_to_agent(None, "q"))["content"]


@pytest.mark.parametrize("failed", [_failed_stream_record, _failed_send_content], ids=["stream record", "send result"])
async def test_an_error_text_is_masked_of_personal_data_and_secrets(monkeypatch, failed):
    shown = await failed(monkeypatch)
    assert shown.endswith("refused for [EMAIL] with api_key=*** at http://***@remote.example/a2a")


# -- how the remote answers ----------------------------------------------------------


async def test_card_that_refuses_streaming_is_sent_message_send(non_streaming_server_url):
    card = make_card(non_streaming_server_url, streaming=False)
    result = await A2AConnector.asend_to_agent(card, "whole-task")
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "whole answer",
        True,
    )
    failed = await A2AConnector.asend_to_agent(card, "fail")
    assert (failed["status"], failed["task_state"], failed["content"]) == ("error", "failed", "disk full")


async def test_jsonrpc_error_in_a_plain_json_body_keeps_code_and_message(non_streaming_server_url):
    # The card in hand says the agent streams; the agent's own card says it does not.
    records = await stream(make_card(non_streaming_server_url, streaming=True), "whole-task")
    assert len(records) == 1
    assert (records[0]["status"], records[0]["code"]) == ("error", -32603)
    assert records[0]["message"] == "Remote agent returned JSON-RPC error -32603: Streaming is not supported by the agent"


@pytest.mark.parametrize(
    ("scenario", "progress", "message"),
    [
        ("end-early", "Thinking", "The remote agent's stream ended before its task finished (last state: working)"),
        (
            "complete-without-answer",
            "Processing with tools: get_weather",
            "The remote agent completed its task without an answer",
        ),
    ],
)
async def test_stream_that_ends_without_an_answer_is_an_error(agent_card, scenario, progress, message):
    records = await stream(agent_card, scenario)
    assert [(r["status"], r.get("content")) for r in records] == [("success", progress), ("error", None)]
    assert records[-1]["message"] == message
    assert records[-1]["task_id"] == records[0]["task_id"]

    result = await A2AConnector.asend_to_agent(agent_card, scenario)
    assert (result["status"], result["task_state"], result["final"]) == ("error", "failed", True)
    assert result["content"] == message
    assert result["task_id"]


async def test_closing_a_stream_early_releases_its_connection(agent_card, made_clients):
    records = A2AConnector.astream_to_agent(agent_card, "many-chunks")
    assert (await anext(records))["content"] == "c0 "
    pool = made_clients[0]._transport._pool
    assert [connection.is_idle() for connection in pool.connections] == [False]
    await records.aclose()
    assert all(connection.is_idle() or connection.is_closed() for connection in pool.connections)
    # the client stays for the next call on this loop
    assert (await A2AConnector.asend_to_agent(agent_card, "whole-task"))["status"] == "success"
    assert len(made_clients) == 1
