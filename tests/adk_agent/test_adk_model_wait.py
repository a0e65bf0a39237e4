"""The wait of an ADK model call is measured on its answers: each answer restarts it, the consumer's time between two
answers is not counted, and a model's own errors pass through as they are."""

import asyncio
from collections.abc import AsyncGenerator

import pytest
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.genai.types import Content, GenerateContentConfig, HttpOptions, Part

from qorv_agents.agent.adk_model_wait import ModelAnswerTimeout, WaitBoundModel

WAIT = 0.2


class PacedModel(BaseLlm):
    """Answers one chunk after each of its pauses, then raises its error, if any."""

    pauses: list[float]
    error: Exception | None = None

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        for number, pause in enumerate(self.pauses):
            await asyncio.sleep(pause)
            yield LlmResponse(content=Content(role="model", parts=[Part(text=str(number))]), partial=stream)
        if self.error is not None:
            raise self.error


def _request(wait_ms: int) -> LlmRequest:
    return LlmRequest(model="paced", config=GenerateContentConfig(http_options=HttpOptions(timeout=wait_ms)))


async def _read(model: PacedModel, stream: bool, texts: list[str], consumer_pause: float = 0.0) -> None:
    bounded = WaitBoundModel(model=model.model, inner=model)
    async for answer in bounded.generate_content_async(_request(int(WAIT * 1000)), stream=stream):
        assert answer.content is not None and answer.content.parts
        texts.append(answer.content.parts[0].text or "")
        await asyncio.sleep(consumer_pause)


@pytest.mark.parametrize(
    ("pauses", "stream", "consumer_pause", "read"),
    [
        # A long streamed answer whose chunks keep coming: five chunks, twice the wait in all.
        ([WAIT / 2.5] * 5, True, 0.0, 5),
        # The run's own time on an answer (its tools) is not the provider's.
        ([0.0, 0.0], False, WAIT * 1.5, 2),
        # No answer at all within the wait, whole or streamed.
        ([WAIT * 5], False, 0.0, 0),
        ([WAIT * 5], True, 0.0, 0),
        # A stream that stalls after its first chunk.
        ([0.0, WAIT * 5], True, 0.0, 1),
    ],
    ids=["steady stream", "slow consumer", "no whole answer", "no first chunk", "stalled stream"],
)
async def test_each_answer_restarts_the_wait(pauses, stream, consumer_pause, read):
    model = PacedModel(model="paced", pauses=pauses)
    texts: list[str] = []
    started = asyncio.get_running_loop().time()
    if read == len(pauses):
        await _read(model, stream, texts, consumer_pause)
    else:
        with pytest.raises(ModelAnswerTimeout) as raised:
            await _read(model, stream, texts, consumer_pause)
        assert raised.value.wait == WAIT and "'paced'" in str(raised.value)
        assert asyncio.get_running_loop().time() - started < sum(pauses[:read]) + WAIT * 3  # not the provider's pause
    assert texts == [str(n) for n in range(read)]


@pytest.mark.parametrize("error", [TimeoutError("the model's own"), ValueError("bad answer")], ids=repr)
async def test_a_model_error_passes_through_unchanged(error):
    model = PacedModel(model="paced", pauses=[0.0], error=error)
    with pytest.raises(type(error)) as raised:
        await _read(model, True, [])
    assert raised.value is error

