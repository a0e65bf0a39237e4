"""A model call's failure, as a host catches, logs or reports it, shows no personal datum a provider quotes from
the prompt and no secret: the raised error, the retry lines and the chained cause alike."""

import json
import logging

import pytest
from qorv_inference.builder import build_lm_invoker
from qorv_inference.exceptions import ProviderError
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from starlette.requests import Request
from starlette.responses import JSONResponse

import qorv_agents.utils  # noqa: F401  (the package's utilities, loaded: they hand the invokers its masker)

EMAIL = "budi.s@example.co.id"
PHONE = "+62 812-3456-7890"
KEY = "K-S3CRET-query"


class EchoingProvider:
    """Refuses every chat call with the given status, quoting the prompt's text back as providers do."""

    def __init__(self) -> None:
        self.status = 400

    async def completions(self, request: Request) -> JSONResponse:
        prompt = (await request.json())["messages"][-1]["content"]
        return JSONResponse({"error": {"message": _echoed(prompt)}}, status_code=self.status)


@pytest.fixture(scope="module")
def provider(serve_chat_completions):
    fake = EchoingProvider()
    with serve_chat_completions(fake.completions) as root_url:
        fake.base_url = f"{root_url}/v1"
        yield fake


def _echoed(prompt: object) -> str:
    return f"Invalid request: content {prompt!r} flagged (see https://h/v1?api_key={KEY})"


def _anthropic_model(status: int, attempts: int):
    """The Anthropic invoker over its SDK, the provider's answers made in process."""
    import httpx2
    from qorv_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker
    from qorv_inference.schema import ModelId

    def refuse(request: httpx2.Request) -> httpx2.Response:
        prompt = json.loads(request.content)["messages"][-1]["content"][0]["text"]
        error = {"type": "invalid_request_error", "message": _echoed(prompt)}
        return httpx2.Response(status, json={"type": "error", "error": error})

    return AnthropicLMInvoker(
        ModelId.from_string("anthropic/claude-test"), credentials="sk-ant-test",
        http_client=httpx2.AsyncClient(transport=httpx2.MockTransport(refuse)),
        retry_config={"max_retries": attempts - 1, "timeout": 30.0},
    )


@pytest.mark.parametrize("kind", ["openai-compatible", "anthropic"])
@pytest.mark.parametrize(("status", "attempts"), [(400, 1), (503, 2)], ids=["refused", "retried then failed"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_a_provider_quoting_the_prompts_personal_data_is_masked(
    provider, caplog, monkeypatch, kind, status, attempts, streamed
):
    provider.status = status
    monkeypatch.setattr(BaseLMInvoker, "retry_backoff_base", 0.001)
    if kind == "anthropic":
        model = _anthropic_model(status, attempts)
    else:
        model = build_lm_invoker(
            model_id=f"openai-compatible/{provider.base_url}:m", credentials="sk-test",
            config={"retry_config": {"max_retries": attempts - 1, "timeout": 30.0}},
        )
    emitter = _Emitter() if streamed else None
    prompt = [("user", [f"Write to {EMAIL} or call {PHONE}"])]
    with caplog.at_level(logging.DEBUG, logger="qorv_inference"), pytest.raises(ProviderError) as info:
        await model.invoke(prompt=prompt, event_emitter=emitter)

    error = info.value
    assert error.status_code == status and error.attempts == attempts
    assert "Invalid request: content" in str(error) and "[EMAIL]" in str(error)
    # A host's report of the uncaught error prints its cause: the provider's own error is not chained.
    assert error.__cause__ is None and error.__suppress_context__
    retry_lines = [record.getMessage() for record in caplog.records if record.name.startswith("qorv_inference")]
    assert len(retry_lines) == attempts - 1
    for text in [str(error), *retry_lines]:
        assert EMAIL not in text and "812-3456-7890" not in text and KEY not in text


class _Emitter:
    async def emit(self, **event: object) -> None:
        pass


@pytest.mark.parametrize("prompt", [
    [f"user: write to {EMAIL}"],
    [(f"write to {EMAIL}", ["hello"])],
], ids=["an entry that is no pair", "a text where the role goes"])
async def test_a_malformed_prompt_is_refused_without_quoting_its_personal_data(prompt):
    model = build_lm_invoker(model_id="openai-compatible/http://127.0.0.1:9/v1:m", credentials="sk-test")
    with pytest.raises(ValueError, match="Prompt entry 0") as info:
        await model.invoke(prompt=prompt)
    assert EMAIL not in str(info.value) and "[EMAIL]" in str(info.value)


@pytest.mark.parametrize("entry", ["arun", "arun_stream"])
async def test_an_agent_runs_error_from_such_a_call_shows_no_personal_data(provider, caplog, entry):
    import traceback

    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.agent.types import AgentConfig

    provider.status = 400
    agent = LangGraphReactAgent(name="mailer", instruction="Answer.", model=f"openai-compatible/{provider.base_url}:m",
                                config=AgentConfig(lm_api_key="sk-test"))
    with caplog.at_level(logging.INFO):
        if entry == "arun":
            with pytest.raises(Exception) as info:
                await agent.arun(f"Write to {EMAIL}")
            report = "".join(traceback.format_exception(info.value))  # the error, its causes and their texts
        else:
            # The stream ends with the failure's record, after what was streamed.
            *_, last = [chunk async for chunk in agent.arun_stream(f"Write to {EMAIL}")]
            report = last["error"]
    assert "Invalid request: content" in report and "[EMAIL]" in report
    assert EMAIL not in report + caplog.text
