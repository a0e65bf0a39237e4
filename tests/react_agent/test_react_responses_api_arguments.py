"""LangChain's OpenAI model on the Responses API (`use_responses_api=True`), whole and streamed, through `arun`
and `arun_stream`: the answer comes as text, as with chat completions; a finished turn whose call arguments are JSON but no object is answered with an error for
that call, the tool never runs, and the run goes on to the model's answer. The fake server speaks the Responses
wire format and, as the real one does, refuses a history where a call and its answer do not pair."""

import json
from collections.abc import Iterator
from typing import Any

import pytest
from langchain_core.tools import tool
from langchain_openai import ChatOpenAI
from pydantic import SecretStr
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.utils.message_content import answer_content

from tests.unfinished_turns import ANSWER, QUERY, transfers
from tests.unfinished_turns import transfer as plain_transfer

transfer = tool(plain_transfer)
CALL_ID = "call_1"


def function_call(arguments: str) -> dict[str, Any]:
    return {"type": "function_call", "id": "fc_1", "call_id": CALL_ID, "name": "transfer", "arguments": arguments,
            "status": "completed"}


def text_message(text: str) -> dict[str, Any]:
    return {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}


def response(item: dict[str, Any]) -> dict[str, Any]:
    # The response's id becomes its message's: one per turn, as the thread keeps messages by id.
    return {"id": f"resp_{item['id']}", "object": "response", "created_at": 0, "model": "test-model",
            "status": "completed", "output": [item], "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
            "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2,
                      "input_tokens_details": {"cached_tokens": 0}, "output_tokens_details": {"reasoning_tokens": 0}}}


def events(item: dict[str, Any]) -> Iterator[str]:
    """The server-sent events of a response holding one output item, its text sent in one piece."""
    started = {**item, "arguments": ""} if item["type"] == "function_call" else {**item, "content": []}
    yield from _events(
        ("response.created", {"response": {**response(item), "output": [], "status": "in_progress"}}),
        ("response.output_item.added", {"output_index": 0, "item": started}),
    )
    if item["type"] == "function_call":
        yield from _events(
            ("response.function_call_arguments.delta", {"item_id": item["id"], "output_index": 0,
                                                        "delta": item["arguments"]}),
            ("response.function_call_arguments.done", {"item_id": item["id"], "output_index": 0,
                                                       "arguments": item["arguments"]}),
        )
    else:
        part = item["content"][0]
        yield from _events(
            ("response.content_part.added", {"item_id": item["id"], "output_index": 0, "content_index": 0,
                                             "part": {**part, "text": ""}}),
            ("response.output_text.delta", {"item_id": item["id"], "output_index": 0, "content_index": 0,
                                            "delta": part["text"], "logprobs": []}),
            ("response.output_text.done", {"item_id": item["id"], "output_index": 0, "content_index": 0,
                                           "text": part["text"], "logprobs": []}),
            ("response.content_part.done", {"item_id": item["id"], "output_index": 0, "content_index": 0,
                                            "part": part}),
        )
    yield from _events(
        ("response.output_item.done", {"output_index": 0, "item": item}),
        ("response.completed", {"response": response(item)}),
    )


def _events(*pairs: tuple[str, dict[str, Any]]) -> Iterator[str]:
    for number, (kind, data) in enumerate(pairs):
        yield f"event: {kind}\ndata: {json.dumps({'type': kind, 'sequence_number': number, **data})}\n\n"


class FakeResponses:
    """Answers a first turn with a call of `transfer` with `arguments`, and a turn after its answer with text."""

    def __init__(self) -> None:
        self.arguments = ""
        self.requests: list[dict[str, Any]] = []

    async def responses(self, request: Request) -> Response:
        body = await request.json()
        self.requests.append(body)
        items = [item for item in body["input"] if isinstance(item, dict)]
        calls = {item["call_id"] for item in items if item.get("type") == "function_call"}
        answered = {item["call_id"] for item in items if item.get("type") == "function_call_output"}
        if calls != answered:
            error = {"error": {"message": f"calls {calls} and answers {answered} do not pair"}}
            return JSONResponse(error, 400, headers={"connection": "close"})
        item = text_message(ANSWER) if answered else function_call(self.arguments)
        # Each answer closes its connection: no client's pool outlives its test's loop.
        if body.get("stream"):
            return StreamingResponse(events(item), media_type="text/event-stream", headers={"connection": "close"})
        return JSONResponse(response(item), headers={"connection": "close"})


@pytest.fixture(scope="module")
def fake_responses(serve_on_loopback) -> Iterator[tuple[FakeResponses, str]]:
    fake = FakeResponses()
    with serve_on_loopback(Starlette(routes=[Route("/v1/responses", fake.responses, methods=["POST"])])) as url:
        yield fake, f"{url}/v1"


@pytest.fixture(autouse=True)
def _no_transfers_yet():
    transfers.clear()


# The model's settings: whole, streamed, and whole in LangChain's older message form (its calls kept apart from
# the content blocks).
SETTINGS: dict[str, dict[str, Any]] = {
    "whole": {"streaming": False},
    "streamed": {"streaming": True},
    "whole, output_version v0": {"streaming": False, "output_version": "v0"},
}


async def via_arun(agent: LangGraphReactAgent) -> str:
    result = await agent.arun(QUERY)
    # The answer comes as the Responses API's content blocks.
    return result["full_final_state"]["messages"][-1].text


async def via_arun_stream(agent: LangGraphReactAgent) -> str:
    events = [event async for event in agent.arun_stream(QUERY)]
    return str(events)


@pytest.mark.parametrize("entry", [via_arun, via_arun_stream], ids=["arun", "arun_stream"])
@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("arguments", ['"{\\"amount\\": 5}"', "[5]", "5"], ids=["quoted object", "list", "number"])
async def test_a_call_whose_arguments_are_no_object_gets_an_error_answer(fake_responses, arguments, settings, entry):
    fake, base_url = fake_responses
    fake.arguments, fake.requests[:] = arguments, []
    model = ChatOpenAI(model="test-model", base_url=base_url, api_key=SecretStr("sk-test"), max_retries=0,
                       use_responses_api=True, **SETTINGS[settings])
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[transfer])

    assert ANSWER in await entry(agent)

    assert transfers == []
    # The call went back to the provider with its arguments as sent, paired with an error answer.
    sent = fake.requests[-1]["input"]
    assert [item["arguments"] for item in sent if item.get("type") == "function_call"] == [arguments]
    answers = [item["output"] for item in sent if item.get("type") == "function_call_output"]
    assert len(answers) == 1 and "transfer" in answers[0] and repr(arguments) in answers[0], answers
    streaming = SETTINGS[settings]["streaming"]
    assert len(fake.requests) == 2 and all(body.get("stream", False) == streaming for body in fake.requests)


# The answer as text


ANSWER_CONTENTS: dict[str, tuple[Any, str]] = {
    "text blocks": ([{"type": "text", "text": "All ", "annotations": [], "id": "msg_1"}, {"type": "text", "text": "done."}],
                    "All done."),
    "beside reasoning and a call": ([{"type": "reasoning", "summary": []}, {"type": "text", "text": "All done."},
                                     {"type": "function_call", "arguments": "{}"}], "All done."),
    "a call's piece only": ([{"type": "function_call", "arguments": '{"amount"', "index": 0}], ""),
    "plain text": ("All done.", "All done."),
}


@pytest.mark.parametrize("case", ANSWER_CONTENTS)
def test_an_answer_in_text_blocks_is_its_text(case):
    content, text = ANSWER_CONTENTS[case]
    assert answer_content(content) == text


def test_an_answer_with_an_image_keeps_its_blocks():
    content: list[Any] = [{"type": "text", "text": "Here:"}, {"type": "image", "url": "https://example.test/chart.png"}]
    assert answer_content(content) == content


@pytest.mark.parametrize("settings", SETTINGS)
async def test_the_answer_comes_as_text_through_arun_and_arun_stream(fake_responses, settings):
    """As with chat completions: arun's output and the text stream's chunks are text, the call's pieces unseen."""
    fake, base_url = fake_responses
    fake.arguments = '{"amount": 5}'
    model = ChatOpenAI(model="test-model", base_url=base_url, api_key=SecretStr("sk-test"), max_retries=0,
                       use_responses_api=True, **SETTINGS[settings])
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[transfer])

    assert (await agent.arun(QUERY))["output"] == ANSWER

    chunks = [chunk async for chunk in agent.arun_stream(QUERY)]
    assert all(isinstance(chunk, (str, dict)) for chunk in chunks), chunks
    assert "".join(chunk for chunk in chunks if isinstance(chunk, str)) == ANSWER
    assert [chunk for chunk in chunks if isinstance(chunk, dict)] == [{"tool_output": "Sent 5 to checking."}]
