"""LangChain's OpenAI model on the Responses API (`use_responses_api=True`), whole and streamed, through `arun`
and `arun_stream`: the answer comes as text, as with chat completions, a refusal's words included and the records
of the provider's own tools (a web search) left out; a finished turn whose call arguments are JSON but no object
is answered with an error for that call, the tool never runs, and the run goes on to the model's answer. The
fake server speaks the Responses wire format and, as the real one does, refuses a history where a call and its
answer do not pair."""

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

from tests.answer_entries import ANSWER_ENTRIES
from tests.unfinished_turns import ANSWER, QUERY, transfers
from tests.unfinished_turns import transfer as plain_transfer

transfer = tool(plain_transfer)
CALL_ID = "call_1"


def function_call(arguments: str) -> dict[str, Any]:
    return {"type": "function_call", "id": "fc_1", "call_id": CALL_ID, "name": "transfer", "arguments": arguments,
            "status": "completed"}


def output_text(text: str) -> dict[str, Any]:
    return {"type": "output_text", "text": text, "annotations": []}


def refusal(text: str) -> dict[str, Any]:
    return {"type": "refusal", "refusal": text}


def text_message(text: str) -> dict[str, Any]:
    return message(output_text(text))


def message(*parts: dict[str, Any]) -> dict[str, Any]:
    return {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed", "content": list(parts)}


# Records of the provider's own tools, as the Responses API sends them beside a message.
WEB_SEARCH = {"type": "web_search_call", "id": "ws_1", "status": "completed", "action": {"type": "search", "query": "rates"}}
CODE_RUN = {"type": "code_interpreter_call", "id": "ci_1", "status": "completed", "code": "print(2 + 2)",
            "container_id": "cntr_1", "outputs": [{"type": "logs", "logs": "4"}]}


def response(items: list[dict[str, Any]]) -> dict[str, Any]:
    # The response's id becomes its message's: one per turn, as the thread keeps messages by id.
    return {"id": f"resp_{items[-1]['id']}", "object": "response", "created_at": 0, "model": "test-model",
            "status": "completed", "output": items, "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
            "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2,
                      "input_tokens_details": {"cached_tokens": 0}, "output_tokens_details": {"reasoning_tokens": 0}}}


def events(items: list[dict[str, Any]]) -> Iterator[str]:
    """The server-sent events of a response holding the output items, each text or refusal sent in one piece."""
    pairs = [("response.created", {"response": {**response(items), "output": [], "status": "in_progress"}})]
    for index, item in enumerate(items):
        at = {"item_id": item["id"], "output_index": index}
        if item["type"] == "function_call":
            pairs += [
                ("response.output_item.added", {"output_index": index, "item": {**item, "arguments": ""}}),
                ("response.function_call_arguments.delta", {**at, "delta": item["arguments"]}),
                ("response.function_call_arguments.done", {**at, "arguments": item["arguments"]}),
            ]
        elif item["type"] == "message":
            pairs.append(("response.output_item.added", {"output_index": index, "item": {**item, "content": []}}))
            for place, part in enumerate(item["content"]):
                kind = part["type"]
                words = part["text"] if kind == "output_text" else part["refusal"]
                named = "output_text" if kind == "output_text" else "refusal"
                key = "text" if kind == "output_text" else "refusal"
                logprobs: dict[str, Any] = {"logprobs": []} if kind == "output_text" else {}
                pairs += [
                    ("response.content_part.added", {**at, "content_index": place, "part": {**part, key: ""}}),
                    (f"response.{named}.delta", {**at, "content_index": place, "delta": words, **logprobs}),
                    (f"response.{named}.done", {**at, "content_index": place, key: words, **logprobs}),
                    ("response.content_part.done", {**at, "content_index": place, "part": part}),
                ]
        else:
            pairs.append(("response.output_item.added", {"output_index": index, "item": item}))
        pairs.append(("response.output_item.done", {"output_index": index, "item": item}))
    pairs.append(("response.completed", {"response": response(items)}))
    for number, (kind, data) in enumerate(pairs):
        yield f"event: {kind}\ndata: {json.dumps({'type': kind, 'sequence_number': number, **data})}\n\n"


class FakeResponses:
    """Answers a first turn with a call of `transfer` with `arguments` (or with the `reply` items, when set), and a
    turn after its answer with text."""

    def __init__(self) -> None:
        self.arguments = ""
        self.reply: list[dict[str, Any]] | None = None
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
        items = [text_message(ANSWER)] if answered else self.reply or [function_call(self.arguments)]
        # Each answer closes its connection: no client's pool outlives its test's loop.
        if body.get("stream"):
            return StreamingResponse(events(items), media_type="text/event-stream", headers={"connection": "close"})
        return JSONResponse(response(items), headers={"connection": "close"})


@pytest.fixture(scope="module")
def fake_responses(serve_on_loopback) -> Iterator[tuple[FakeResponses, str]]:
    fake = FakeResponses()
    with serve_on_loopback(Starlette(routes=[Route("/v1/responses", fake.responses, methods=["POST"])])) as url:
        yield fake, f"{url}/v1"


@pytest.fixture(autouse=True)
def _no_transfers_yet(fake_responses):
    transfers.clear()
    fake_responses[0].reply = None


# The model's settings: whole, streamed, and both in LangChain's older message form (its calls and its refusal
# kept apart from the content blocks).
SETTINGS: dict[str, dict[str, Any]] = {
    "whole": {"streaming": False},
    "streamed": {"streaming": True},
    "whole, output_version v0": {"streaming": False, "output_version": "v0"},
    "streamed, output_version v0": {"streaming": True, "output_version": "v0"},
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
@pytest.mark.parametrize(
    "arguments", ['"{\\"amount\\": 5}"', "[5]", "5", "null"], ids=["quoted object", "list", "number", "null"]
)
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
    "a refusal": ([{"type": "refusal", "refusal": "I cannot help with that."}], "I cannot help with that."),
    "beside a web search": ([{**WEB_SEARCH, "index": 0}, {"type": "text", "text": "All done."}], "All done."),
    "a call of a tool the provider adds later": ([{"type": "weather_call", "id": "wc_1"}, "All done."], "All done."),
    "an annotation's piece": ([{"type": "text", "annotations": [{"type": "url_citation"}], "index": 0}], ""),
}


@pytest.mark.parametrize("case", ANSWER_CONTENTS)
def test_an_answer_in_text_blocks_is_its_text(case):
    content, text = ANSWER_CONTENTS[case]
    assert answer_content(content) == text


@pytest.mark.parametrize(
    "content",
    [
        [{"type": "text", "text": "Here:"}, {"type": "image", "url": "https://example.test/chart.png"}],
        [{"type": "image_generation_call", "id": "ig_1", "status": "completed", "result": "iVBORw0KGgo="},
         {"type": "text", "text": "Here is your chart."}],
    ],
    ids=["an image", "an image the provider's own tool made"],
)
def test_an_answer_with_an_image_keeps_its_blocks(content):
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


# Replies that are text, whatever else the response holds: a refusal is the model's answer in its own words, and the
# provider's own tools' records (any "..._call" item) are work done on the way to it.
TEXT_REPLIES: dict[str, tuple[list[dict[str, Any]], str]] = {
    "a plain answer": ([text_message(ANSWER)], ANSWER),
    "a refusal": ([message(refusal("I cannot help with that."))], "I cannot help with that."),
    "text, then a refusal": ([message(output_text("Partly. "), refusal("No more."))], "Partly. No more."),
    "a web search beside the answer": ([WEB_SEARCH, text_message(ANSWER)], ANSWER),
    "a code run beside the answer": ([CODE_RUN, text_message(ANSWER)], ANSWER),
    "a web search, then a refusal": ([WEB_SEARCH, message(refusal("I cannot help with that."))],
                                     "I cannot help with that."),
}


@pytest.mark.parametrize("entry", ANSWER_ENTRIES)
@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("reply", TEXT_REPLIES)
async def test_a_refusal_or_a_reply_beside_the_provider_s_own_tools_is_answered_as_text(
    fake_responses, serve_on_loopback, reply, settings, entry
):
    fake, base_url = fake_responses
    fake.reply, answer = TEXT_REPLIES[reply]
    model = ChatOpenAI(model="test-model", base_url=base_url, api_key=SecretStr("sk-test"), max_retries=0,
                       use_responses_api=True, **SETTINGS[settings])
    agent = LangGraphReactAgent(name="worker", instruction="Answer.", model=model)

    assert await ANSWER_ENTRIES[entry](agent, serve_on_loopback) == answer
