"""A checkpointer with blocking methods only, refused before a graph agent runs on it.

Every run of a graph agent (its blocking `run` too) drives the graph asynchronously, so a saver whose async
methods are LangGraph's stubs (the base class's, or an override such as the blocking `SqliteSaver`'s that raises
NotImplementedError at once) would fail every run. Told by what the methods do, not by the saver's class: any
saver with blocking methods only is refused, a host's own among them.
"""

import dis
import inspect
from typing import Any

from qorv_agents.utils.langgraph.saver_from_any_loop import underlying_saver

# What every run asks of its saver: read the thread, write its checkpoints and its pending writes.
RUN_METHODS = ("aget_tuple", "aput", "aput_writes")

# Opcodes a function runs before its body, and those after which its body may do something other than raise.
_PROLOGUE = {"RESUME", "RETURN_GENERATOR", "POP_TOP", "NOP", "COPY_FREE_VARS", "MAKE_CELL", "CACHE"}
_LEAVES_OR_WAITS = {"SEND", "YIELD_VALUE", "GET_AWAITABLE", "RETURN_VALUE", "RETURN_CONST", "END_ASYNC_FOR"}


def _raises_not_implemented_at_once(method: Any) -> bool:
    """True for a function whose body starts by raising NotImplementedError, before it awaits, returns or branches."""
    function = inspect.unwrap(getattr(method, "__func__", method))
    if not inspect.isfunction(function):
        return False
    body = [instruction for instruction in dis.get_instructions(function) if instruction.opname not in _PROLOGUE]
    if not body or body[0].opname not in ("LOAD_GLOBAL", "LOAD_NAME") or body[0].argval != "NotImplementedError":
        return False
    for instruction in body:
        if instruction.opname == "RAISE_VARARGS":
            return True
        if instruction.opname in _LEAVES_OR_WAITS or "JUMP" in instruction.opname:
            return False
    return False


def refuse_sync_only_saver(checkpointer: Any) -> None:
    """Raise TypeError, naming the checkpointer, when a run's async saver methods are stubs on it."""
    saver = underlying_saver(checkpointer)
    stubs = [name for name in RUN_METHODS if _raises_not_implemented_at_once(getattr(saver, name, None))]
    if stubs:
        raise TypeError(
            f"checkpointer {type(saver).__name__} has no async methods ({', '.join(stubs)} raise "
            "NotImplementedError), and a graph agent runs its graph asynchronously, its blocking run too: give "
            "a saver with async methods, such as AsyncSqliteSaver (langgraph.checkpoint.sqlite.aio) for SQLite "
            "or InMemorySaver"
        )
