"""A fixture for tests that build graph agents on our scripted model."""

import uuid
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from qorv_inference.lm_invoker import register_script, unregister_script


@pytest.fixture
def scripts() -> Iterator[Callable[..., str]]:
    """`scripts(*outputs)`: a fresh scripted model id for a graph agent, its script dropped afterwards."""
    names: list[str] = []

    def make(*outputs: Any) -> str:
        name = f"scripted-test-{uuid.uuid4().hex}"
        register_script(name, list(outputs))
        names.append(name)
        return f"scripted/{name}"

    yield make
    for name in names:
        unregister_script(name)
