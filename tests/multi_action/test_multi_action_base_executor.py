"""The abstract executor contract."""

import pytest

from qorv_agents.executor.base import BaseExecutor


class OnlyBlocking(BaseExecutor):
    def invoke(self, inputs, **kwargs):
        return {"output": inputs}


class DelegatesToBase(OnlyBlocking):
    async def ainvoke(self, inputs, **kwargs):
        return await super().ainvoke(inputs, **kwargs)


@pytest.mark.parametrize("cls", [BaseExecutor, OnlyBlocking])
def test_incomplete_executors_cannot_be_created(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


async def test_base_bodies_refuse():
    executor = DelegatesToBase()

    assert executor.invoke({"q": 1}) == {"output": {"q": 1}}
    with pytest.raises(NotImplementedError, match="^Subclasses must implement ainvoke\\(\\)$"):
        await executor.ainvoke({})
    with pytest.raises(NotImplementedError, match="^Subclasses must implement invoke\\(\\)$"):
        BaseExecutor.invoke(executor, {})
