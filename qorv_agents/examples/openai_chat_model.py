"""The OpenAI chat model that the example programs hand to their graph agents."""

from typing import Any

from langchain_openai import ChatOpenAI

from qorv_agents.examples.failures import model_wait_seconds
from qorv_agents.examples.model_wait import MODEL_RETRIES

OPENAI_CHAT_MODEL_NAME = "gpt-4.1"
OPENAI_CHAT_MODEL_TEMPERATURE = 0


def bounded_chat_openai(**settings: Any) -> ChatOpenAI:
    """A ChatOpenAI with `settings` whose answers are waited for `model_wait_seconds()`: each request (the
    client's own default is ten minutes), and a stream's next chunk (langchain_openai's default is 120 s), so
    that a long wait set for a slow model holds for streamed runs too and the waiting line names the wait.
    A request is retried as the other examples' model requests are (the client's own default is twice more)."""
    wait = model_wait_seconds()
    return ChatOpenAI(**settings, timeout=wait, stream_chunk_timeout=wait, max_retries=MODEL_RETRIES)


def create_openai_chat_model() -> ChatOpenAI:
    """Build the examples' chat model; it finds its key and endpoint in the environment itself.

    A provider that takes the request and never answers ends the program with a line saying so."""
    return bounded_chat_openai(model=OPENAI_CHAT_MODEL_NAME, temperature=OPENAI_CHAT_MODEL_TEMPERATURE)
