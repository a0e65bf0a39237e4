"""Deeply nested JSON in a remote's answer (a data part, metadata): read as deep as the JSON parser reads,
with the rest of the answer; deeper, refused naming the remote, the records before it and the task's ids
kept. The remote is a peer without the SDK (raw JSON-RPC over httpx's mock transport), whole and streamed.
"""

from __future__ import annotations

import json

import httpx
import pytest

from qorv_agents.utils.a2a_connector import A2AConnector
from tests.agent_cards import text_agent_card

IDS = {"taskId": "t", "contextId": "c"}
# Past what pydantic serializes (about 250 levels), within what the JSON parser reads from a test's stack.
READABLE = 600
# Past what the JSON parser reads on any supported Python.
TOO_DEEP = 20_000


def nested(depth: int) -> str:
    """JSON text of an object nested `depth` levels (made as text: the encoder recurses)."""
    return '{"x":' * depth + '{"leaf":1}' + "}" * depth


def rpc(result: str) -> bytes:
    return b'{"jsonrpc":"2.0","id":"1","result":' + result.encode() + b"}"


def artifact(artifact_id: str, name: str, parts: str, metadata: str | None = None) -> str:
    more = f',"metadata":{metadata}' if metadata is not None else ""
    return f'{{"artifactId":"{artifact_id}","name":"{name}","parts":[{parts}]{more}}}'


def text_part(text: str) -> str:
    return json.dumps({"kind": "text", "text": text})


# Where the nesting is: a data part beside a text part, or an artifact's metadata.
def deep_artifact(depth: int) -> str:
    return artifact("deep", "table", f'{text_part("the table:")},{{"kind":"data","data":{nested(depth)}}}')


def deep_metadata(depth: int) -> str:
    return artifact("deep", "table", text_part("the table:"), metadata=nested(depth))


PLACES = {"data part": deep_artifact, "artifact metadata": deep_metadata}


def bodies(deep: str, streaming: bool) -> tuple[str, bytes]:
    """A remote's answer: a notes artifact, the deep one, then the answer; whole (one task) or streamed."""
    notes = artifact("notes", "notes", text_part("first notes"))
    answer = artifact("answer", "final_response", text_part("the answer"))
    if not streaming:
        task = f'{{"kind":"task","id":"t","contextId":"c","status":{{"state":"completed"}},"artifacts":[{notes},{deep},{answer}]}}'
        return "application/json", rpc(task)
    update = '{{"kind":"artifact-update","taskId":"t","contextId":"c","artifact":{},"lastChunk":false}}'
    events = [update.format(notes), update.format(deep), update.format(answer)]
    events.append(json.dumps({"kind": "status-update", **IDS, "status": {"state": "completed"}, "final": True}))
    return "text/event-stream", b"".join(b"data: " + rpc(event) + b"\n\n" for event in events)


async def records(place: str, depth: int, streaming: bool) -> list[dict]:
    content_type, body = bodies(PLACES[place](depth), streaming)
    transport = httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": content_type}, content=body))
    card = text_agent_card("http://remote.test/", "tables", streaming=streaming)
    return [record async for record in A2AConnector.astream_to_agent(card, "the table", http_kwargs={"transport": transport})]


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "whole"])
@pytest.mark.parametrize("place", PLACES)
async def test_deeply_nested_json_is_read_with_the_rest_of_the_answer(place, streaming):
    final = (await records(place, READABLE, streaming))[-1]
    assert final["status"] == "success", final
    assert (final["task_state"], final["content"]) == ("completed", "the answer")
    assert [entry["artifact_id"] for entry in final["artifacts"]] == ["notes", "deep"]


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "whole"])
async def test_json_deeper_than_the_parser_reads_is_refused_naming_the_remote(streaming):
    got = await records("data part", TOO_DEEP, streaming)
    final = got[-1]
    assert final["status"] == "error", final
    assert "'tables' at http://remote.test/ sent JSON nested more deeply than the JSON parser reads" in final["message"]
    if streaming:  # what came before is kept, and the task can still be looked up
        assert [record["content"] for record in got[:-1]] == ["first notes"]
        assert (final["task_id"], final["context_id"]) == ("t", "c")
