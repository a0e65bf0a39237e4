"""A LangChain chat model's async HTTP client for the event loop that runs each model turn.

An async HTTP client keeps its open connections on the event loop that opened them; used from
another loop it fails ("... is bound to a different event loop", or "Event loop is closed" once the
first loop has ended). Hosts run one agent from several loops: `run()` on the package's loop of
blocking calls, `asyncio.run(arun(...))` per call, a loop run by hand, a notebook's loop, a thread's
own loop; and they may use the same model object on their own loop too. So each loop gets an async
client of its own, built as the model's class builds its default one, and a turn runs on a shallow
copy of the model holding its loop's client: the host's model object and its client are left alone.

Clients are held one per live loop and model, on the loop itself: a loop a host drops without closing
it (a worker thread's) is collected with its clients, as it was before any was built. A loop's client
closes its connections on that loop when the loop shuts its async generators down (`asyncio.run` does
as it ends, so does the package's loop of blocking calls; a host running a loop by hand does it before
closing the loop), or when its model is collected; the clients of a closed loop are dropped at the next
turn on any loop.

A model whose async client was not built from its own settings (a client the host gave or set on the
model), or whose class builds none this way, runs as it is.
"""

import asyncio
import os
import threading
import weakref
from collections.abc import AsyncGenerator
from typing import Any

from langchain_core.language_models import BaseChatModel
from langchain_core.runnables import RunnableBinding

# The fields holding an OpenAI-family model's async client: its validation builds them when unset.
_ASYNC_CLIENT_FIELDS = ("root_async_client", "async_client")

_lock = threading.Lock()
# id(model) -> (the model, weakly; the host's async client it was built beside; the async client fields
# built for the loop; their closer). Kept in an attribute of the loop (the closer and the client's
# connections refer to the loop, so a registry keyed by the loop would keep a dropped loop alive for good);
# `_loops` only lists them, weakly.
_Held = tuple[weakref.ref[Any], Any, dict[str, Any], AsyncGenerator[None, None]]
_ON_LOOP = "_qorv_agents_chat_model_clients"
_loops: "weakref.WeakSet[asyncio.AbstractEventLoop]" = weakref.WeakSet()
# Marks that a model holding clients was collected: set by weakref callbacks, which may run while `_lock`
# is held (a collection inside it), so they only append; the next look under the lock drops those entries.
_collected: list[int] = []


def for_running_loop(runnable: Any, model: BaseChatModel) -> Any:
    """`runnable` (the model, or the model with tools bound) on a copy of `model` with the running loop's client.

    Returned unchanged when the model's client cannot be built again or the runnable has another shape.
    """
    with_tools = isinstance(runnable, RunnableBinding) and runnable.bound is model
    if runnable is not model and not with_tools:
        return runnable
    fields = _client_fields(model, asyncio.get_running_loop())
    if fields is None:
        return runnable
    # A shallow copy per turn: settings the host changes on its model since apply at once, as they would.
    copy = model.model_copy(update=fields)
    return runnable.model_copy(update={"bound": copy}) if with_tools else copy


def loops_holding_a_client(model: BaseChatModel) -> int:
    """How many loops hold a client built for `model` (for tests and diagnostics)."""
    with _lock:
        _drop_ended()
        return sum(
            1 for loop in list(_loops) if (held := _held_on(loop).get(id(model))) and held[0]() is model
        )


def _held_on(loop: asyncio.AbstractEventLoop) -> dict[int, _Held]:
    held: dict[int, _Held] | None = getattr(loop, _ON_LOOP, None)
    return held if held is not None else {}


def _client_fields(model: BaseChatModel, loop: asyncio.AbstractEventLoop) -> dict[str, Any] | None:
    if not _builds_own_async_client(model):
        return None
    with _lock:
        _drop_ended()
        of_loop = _held_on(loop)
        held = of_loop.get(id(model))
        own = model.root_async_client  # type: ignore[attr-defined]
        if held is not None and held[0]() is model and held[1] is own:
            return held[2]
        fields = _fresh_async_client(model)
        if fields is not None:
            closer = _parked_closer(fields["root_async_client"])
            if not of_loop:
                setattr(loop, _ON_LOOP, of_loop)
                _loops.add(loop)
            of_loop[id(model)] = (weakref.ref(model, _on_collected), own, fields, closer)
        return fields


def _builds_own_async_client(model: BaseChatModel) -> bool:
    """Whether the model's async client is one its class built from the model's settings (OpenAI's family).

    A client the host gave (`http_async_client`) is the host's: the model keeps it on every loop. One
    built for a proxy setting is the class's own and is built again.
    """
    if not all(hasattr(model, name) for name in _ASYNC_CLIENT_FIELDS):
        return False
    if getattr(model, "http_async_client", None) is not None and not getattr(model, "openai_proxy", None):
        return False
    # A client the host set on the model itself (a wrapper, say) is not the one its class derives.
    root = getattr(model, "root_async_client", None)
    chat = getattr(root, "chat", None)
    if root is None or getattr(model, "async_client", None) is not getattr(chat, "completions", None):
        return False
    return callable(getattr(model, "validate_environment", None))


def _fresh_async_client(model: BaseChatModel) -> dict[str, Any] | None:
    """The async client fields the model's class builds for a copy of it; None when they would not match its own."""
    taken = list(_ASYNC_CLIENT_FIELDS)
    cleared: dict[str, Any] = dict.fromkeys(taken)
    if getattr(model, "openai_proxy", None):
        # The class built both HTTP clients for the proxy, and refuses a proxy beside a given one.
        taken.append("http_async_client")
        cleared.update(http_async_client=None, http_client=None)
    fresh = model.model_copy(update=cleared)
    try:
        fresh.validate_environment()  # type: ignore[attr-defined]
    except Exception:  # settings its class no longer accepts as they stand: the model runs as it is
        return None
    built = {name: getattr(fresh, name) for name in taken}
    # A client the host set directly (`async_client`) is kept when the rebuilt one would reach elsewhere.
    own, rebuilt = model.root_async_client, built["root_async_client"]  # type: ignore[attr-defined]
    if rebuilt is None or getattr(own, "base_url", None) != getattr(rebuilt, "base_url", None):
        return None
    if getattr(own, "api_key", None) != getattr(rebuilt, "api_key", None):
        return None
    _closed_by_its_closer_only(rebuilt)
    return built


def _closed_by_its_closer_only(client: Any) -> None:
    """Leave the closing of a loop's client to its closer (`_closes_with_loop`).

    The SDK's HTTP client closes itself as it is collected by scheduling the close on whatever loop runs then:
    for a loop a host dropped, another loop, where closing the dropped loop's connections fails and is
    reported ("Task exception was never retrieved ... Event loop is closed"). Its connections close on their
    own loop, or with that loop when it is dropped.
    """
    http_client = getattr(client, "_client", None)
    if http_client is not None and "__del__" in type(http_client).__dict__:
        http_client.__class__ = _without_finalizer(type(http_client))


_without_finalizers: dict[type, type] = {}


def _without_finalizer(cls: type) -> type:
    """`cls` with a finalizer that does nothing (under `_lock`)."""
    made = _without_finalizers.get(cls)
    if made is None:
        made = _without_finalizers[cls] = type(cls.__name__, (cls,), {"__del__": lambda self: None, "__module__": __name__})
    return made


async def _closes_with_loop(client: Any) -> AsyncGenerator[None, None]:
    """Parked at its `yield` on the client's loop; closed by that loop (its shutdown of async generators,
    or its finalizer once the generator is dropped while the loop runs), it closes the client there."""
    try:
        yield
    finally:
        try:
            await client.close()
        except RuntimeError:  # a loop dropped unclosed is closed as it is collected: its sockets close with it
            pass


def _parked_closer(client: Any) -> AsyncGenerator[None, None]:
    """A started `_closes_with_loop`: its first step registers it with the running loop and runs to its `yield`."""
    closer = _closes_with_loop(client)
    try:
        closer.asend(None).send(None)
    except StopIteration:
        pass
    return closer


def _on_collected(ref: weakref.ref[Any]) -> None:
    del ref
    _collected.append(0)  # a marker: the next look drops entries whose model is gone


def _drop_ended() -> None:
    """Drop the clients of closed loops and of collected models (under `_lock`)."""
    for loop in [loop for loop in list(_loops) if loop.is_closed()]:
        _loops.discard(loop)
        _held_on(loop).clear()
    if _collected:
        _collected.clear()
        for loop in list(_loops):
            of_loop = _held_on(loop)
            for key in [key for key, (ref, *_) in of_loop.items() if ref() is None]:
                del of_loop[key]


def _forget_the_parents_clients() -> None:
    """In a forked child: the parent's clients hold the parent's connections (sockets the child would share),
    and `_lock` may have been held by a thread that did not come along. They are set aside, not collected:
    their closers would be scheduled on the parent's loops."""
    global _lock, _set_aside_by_fork
    _lock = threading.Lock()
    for loop in list(_loops):
        _set_aside_by_fork.append(dict(_held_on(loop)))
        _held_on(loop).clear()
    _loops.clear()
    _collected.clear()


_set_aside_by_fork: list[dict[int, _Held]] = []


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_the_parents_clients)
