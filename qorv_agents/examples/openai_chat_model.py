"""The OpenAI chat model that the example programs hand to their graph agents."""

from langchain_openai import ChatOpenAI

OPENAI_CHAT_MODEL_NAME = "gpt-4.1"
OPENAI_CHAT_MODEL_TEMPERATURE = 0


def create_openai_chat_model() -> ChatOpenAI:
    """Build the examples' chat model; it finds its key and endpoint in the environment itself."""
    return ChatOpenAI(model=OPENAI_CHAT_MODEL_NAME, temperature=OPENAI_CHAT_MODEL_TEMPERATURE)
