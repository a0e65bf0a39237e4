"""A host's checkpointer that works from any event loop, while its own calls stay on the loop that made it.

LangGraph's async savers (`AsyncSqliteSaver`, `AsyncPostgresSaver`) belong to the loop that made them (kept
as `loop`): their connection and locks fail on another ("... is bound to a different event loop"). Their
own blocking methods already cross over to that loop. An agent's graph is compiled with this wrapper
around such a saver, so a run of the agent works on any loop: each of the saver's async calls runs on its
own loop, awaited across. The run's own steps (its sync tools among them) stay on the loop that runs it,
and on that loop's thread pool: a run made for a caller that blocks (the blocking calls' loop) never
needs a thread of the host loop's pool, which the blocked callers may all be holding.
"""

import asyncio
import threading
import weakref
from collections.abc import AsyncIterator, Coroutine
from typing import Any, TypeVar

from langgraph.checkpoint.base import BaseCheckpointSaver

T = TypeVar("T")

# The savers' async methods that only work on their own loop.
_ASYNC_METHODS = (
    "aget",
    "aget_tuple",
    "aput",
    "aput_writes",
    "adelete_thread",
    "adelete_for_runs",
    "acopy_thread",
    "aprune",
    "aget_delta_channel_history",
)

# The saver's own blocking methods cross over to its loop themselves.
_BLOCKING_METHODS = (
    "get",
    "get_tuple",
    "list",
    "put",
    "put_writes",
    "delete_thread",
    "delete_for_runs",
    "copy_thread",
    "prune",
    "get_delta_channel_history",
)

# One wrapper per saver while any graph holds it: agents sharing a saver share its threads, and the turns
# kept on those threads are keyed by the graph's checkpointer. Keyed by the saver's id, which the wrapper
# keeps alive (a map keyed by the saver itself would keep every saver alive through its wrapper).
_wrappers: "weakref.WeakValueDictionary[int, SaverFromAnyLoop]" = weakref.WeakValueDictionary()
_wrappers_lock = threading.Lock()


def saver_from_any_loop(checkpointer: Any) -> Any:
    """`checkpointer` usable from any loop if it belongs to one; anything else as it is."""
    if not isinstance(checkpointer, BaseCheckpointSaver) or isinstance(checkpointer, SaverFromAnyLoop):
        return checkpointer
    if not isinstance(getattr(checkpointer, "loop", None), asyncio.AbstractEventLoop):
        return checkpointer
    with _wrappers_lock:
        wrapper = _wrappers.get(id(checkpointer))
        if wrapper is None:
            wrapper = _wrappers[id(checkpointer)] = SaverFromAnyLoop(checkpointer)
        return wrapper


class SaverFromAnyLoop(BaseCheckpointSaver[Any]):
    """Runs each async call of a loop-bound saver on the saver's loop; every other call goes to the saver."""

    def __init__(self, saver: BaseCheckpointSaver[Any]) -> None:
        # The saver's serializer as it is: `BaseCheckpointSaver.__init__` would wrap it again.
        self.saver = saver
        self.serde = saver.serde

    def __getattr__(self, name: str) -> Any:
        # What the saver has beyond the base class (its `loop`, `conn`, `setup`).
        if name == "saver":
            raise AttributeError(name)
        return getattr(self.saver, name)

    @property
    def config_specs(self) -> list[Any]:
        return self.saver.config_specs

    def get_next_version(self, current: Any, channel: None) -> Any:
        return self.saver.get_next_version(current, channel)

    def with_allowlist(self, extra_allowlist: Any) -> Any:
        return saver_from_any_loop(self.saver.with_allowlist(extra_allowlist))

    async def alist(self, config: Any, **kwargs: Any) -> AsyncIterator[Any]:
        listing = self.saver.alist(config, **kwargs)
        try:
            while True:
                try:
                    yield await self._on_the_savers_loop(_next(listing))
                except StopAsyncIteration:
                    return
        finally:
            await self._on_the_savers_loop(listing.aclose())  # type: ignore[attr-defined]

    async def _on_the_savers_loop(self, call: Coroutine[Any, Any, T]) -> T:
        home = self.saver.loop  # type: ignore[attr-defined]
        if home is asyncio.get_running_loop() or home.is_closed() or not home.is_running():
            # On its own loop, or with no loop to go to: the saver answers (or fails) as it would alone.
            return await call
        # Cancelling the wait cancels the call on the saver's loop too.
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(call, home))


async def _next(listing: AsyncIterator[T]) -> T:
    return await anext(listing)


def _awaited_on_the_savers_loop(name: str) -> Any:
    async def forward(self: SaverFromAnyLoop, *args: Any, **kwargs: Any) -> Any:
        return await self._on_the_savers_loop(getattr(self.saver, name)(*args, **kwargs))

    forward.__name__ = forward.__qualname__ = name
    return forward


def _handed_to_the_saver(name: str) -> Any:
    def forward(self: SaverFromAnyLoop, *args: Any, **kwargs: Any) -> Any:
        return getattr(self.saver, name)(*args, **kwargs)

    forward.__name__ = forward.__qualname__ = name
    return forward


for _name in _ASYNC_METHODS:
    setattr(SaverFromAnyLoop, _name, _awaited_on_the_savers_loop(_name))
for _name in _BLOCKING_METHODS:
    setattr(SaverFromAnyLoop, _name, _handed_to_the_saver(_name))
