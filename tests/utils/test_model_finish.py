"""Whether a model finished its turn, read from each provider's spelling."""

from types import SimpleNamespace

import pytest
from google.genai.types import FinishReason
from langchain_core.messages import AIMessage
from qorv_inference.schema import LMOutput

from qorv_agents.utils.model_finish import unfinished_reason, unfinished_run


def said(**response_metadata) -> AIMessage:
    return AIMessage(content="x", response_metadata=response_metadata)


@pytest.mark.parametrize(
    ("turn", "reason"),
    [
        pytest.param(said(finish_reason="stop"), None, id="openai-stop"),
        pytest.param(said(finish_reason="tool_calls"), None, id="openai-tool-calls"),
        pytest.param(said(finish_reason="length"), "length", id="openai-length"),
        pytest.param(said(finish_reason="content_filter"), "content_filter", id="openai-content-filter"),
        pytest.param(said(stop_reason="end_turn"), None, id="anthropic-end-turn"),
        pytest.param(said(stop_reason="refusal"), None, id="anthropic-refusal-is-an-answer"),
        pytest.param(said(stop_reason="max_tokens"), "max_tokens", id="anthropic-max-tokens"),
        pytest.param(said(finish_reason="STOP"), None, id="gemini-stop"),
        pytest.param(said(finish_reason="MAX_TOKENS"), "MAX_TOKENS", id="gemini-max-tokens"),
        pytest.param(said(finish_reason="SAFETY"), "SAFETY", id="gemini-safety"),
        pytest.param(said(stopReason="guardrail_intervened"), "guardrail_intervened", id="bedrock-guardrail"),
        pytest.param(said(done_reason="length"), "length", id="ollama-length"),
        pytest.param(
            said(status="incomplete", incomplete_details={"reason": "max_output_tokens"}),
            "max_output_tokens",
            id="responses-api-incomplete",
        ),
        pytest.param(said(status="completed", finish_reason="completed", normalized_finish_reason="stop"), None,
                     id="responses-api-completed"),
        pytest.param(said(finish_reason="MAX_TOKENS", normalized_finish_reason="length"), "MAX_TOKENS",
                     id="normalised-length-names-the-provider-reason"),
        pytest.param(said(finish_reason="stop", normalized_finish_reason="refusal"), None, id="normalised-refusal"),
        pytest.param(
            AIMessage(content="", response_metadata={"finish_reason": "stop", "normalized_finish_reason": "refusal"}),
            "refusal",
            id="streamed-openai-refusal-without-its-text",
        ),
        pytest.param(AIMessage(content="", response_metadata={"stop_reason": "refusal"}), "refusal",
                     id="anthropic-refusal-without-text"),
        pytest.param(LMOutput(response="", finish_reason="refusal"), "refusal", id="invoker-refusal-without-text"),
        pytest.param(said(), None, id="no-reason-said"),
        pytest.param(LMOutput(response="The answer is", finish_reason="length"), "length", id="invoker-output"),
        pytest.param(LMOutput(response="No.", finish_reason="refusal"), None, id="invoker-refusal"),
        pytest.param(SimpleNamespace(finish_reason=FinishReason.MAX_TOKENS), "MAX_TOKENS", id="adk-event"),
        pytest.param(
            SimpleNamespace(finish_reason=FinishReason.FINISH_REASON_UNSPECIFIED), None, id="adk-unspecified"
        ),
    ],
)
def test_unfinished_reason_reads_every_providers_spelling(turn, reason):
    assert unfinished_reason(turn) == reason


@pytest.mark.parametrize(
    ("last", "failure"),
    [
        (said(finish_reason="length"), "the model's answer was cut off before it finished (finish reason 'length')"),
        (
            AIMessage(
                content="",
                invalid_tool_calls=[{"name": "transfer", "args": '{"amo', "id": "c1", "error": None}],
                response_metadata={"finish_reason": "length"},
            ),
            "the model's tool calls were cut off before they finished (finish reason 'length'); "
            "no tool was run: transfer",
        ),
        (said(finish_reason="stop"), None),
    ],
    ids=["cut-off-answer", "cut-off-call", "finished"],
)
def test_a_run_is_unfinished_when_its_last_model_turn_is(last, failure):
    # Only the last model turn decides: an earlier one the model continued is history.
    earlier = AIMessage(content="earlier", response_metadata={"finish_reason": "length"})
    assert unfinished_run({"messages": [earlier, last]}) == failure
