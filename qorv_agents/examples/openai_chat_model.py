"""The OpenAI chat model that the example programs hand to their graph agents."""

from langchain_openai import ChatOpenAI

from qorv_agents.examples.failures import model_wait_seconds

OPENAI_CHAT_MODEL_NAME = "gpt-4.1"
OPENAI_CHAT_MODEL_TEMPERATURE = 0


def create_openai_chat_model() -> ChatOpenAI:
    """Build the examples' chat model; it finds its key and endpoint in the environment itself.

    Each request waits `model_wait_seconds()` for its answer (the client's own default is ten minutes): a provider
    that takes the request and never answers ends the program with a line saying so."""
    return ChatOpenAI(
        model=OPENAI_CHAT_MODEL_NAME, temperature=OPENAI_CHAT_MODEL_TEMPERATURE, timeout=model_wait_seconds()
    )
