import logging

import pytest
from pydantic import ValidationError

from qorv_core.schema import Chunk
from qorv_core.utils import LoggerManager
from qorv_core.utils.retry import RetryConfig


def test_chunk_defaults_and_dump():
    first, second = Chunk(content="a"), Chunk(content=b"b")
    assert first.id and second.id and first.id != second.id
    assert first.metadata == {} and first.score is None
    first.metadata["k"] = 1
    assert second.metadata == {}
    assert second.model_dump(mode="python") == {"id": second.id, "content": b"b", "metadata": {}, "score": None}


@pytest.mark.parametrize("content", [1, 1.5, None, ["a"], {"a": 1}, bytearray(b"x")])
def test_chunk_refuses_content_that_is_not_text_or_bytes(content):
    with pytest.raises(ValidationError, match="content must be str or bytes"):
        Chunk(content=content)


def test_chunk_keeps_given_fields():
    chunk = Chunk(id="c1", content="text", metadata={"source": "doc"}, score=0.5)
    assert (chunk.id, chunk.content, chunk.metadata, chunk.score) == ("c1", "text", {"source": "doc"}, 0.5)


def test_retry_config_defaults():
    config = RetryConfig()
    assert (config.max_retries, config.timeout) == (3, 30.0)
    assert RetryConfig(max_retries=0, timeout=None).timeout is None


@pytest.mark.parametrize(
    ("kwargs", "field"),
    [
        ({"max_retries": -1}, "max_retries"),
        ({"max_retries": 1.5}, "max_retries"),
        ({"max_retries": True}, "max_retries"),
        ({"max_retries": "3"}, "max_retries"),
        ({"timeout": 0}, "timeout"),
        ({"timeout": -2.5}, "timeout"),
        ({"timeout": "fast"}, "timeout"),
        ({"timeout": float("nan")}, "timeout"),
    ],
)
def test_retry_config_refuses_bad_values(kwargs, field):
    with pytest.raises(ValidationError) as info:
        RetryConfig(**kwargs)
    assert [error["loc"] for error in info.value.errors()] == [(field,)]


def test_logger_manager_is_one_instance_and_leaves_root_alone():
    root_handlers = list(logging.getLogger().handlers)
    assert LoggerManager() is LoggerManager()
    logger = LoggerManager().get_logger("qorv_core.test")
    assert logger is logging.getLogger("qorv_core.test")
    assert logging.getLogger().handlers == root_handlers


@pytest.mark.parametrize("name", ["", None, 3])
def test_logger_manager_refuses_bad_names(name):
    with pytest.raises(ValueError, match="Logger name"):
        LoggerManager().get_logger(name)
