"""The errors an uncaught error's report prints: the error, its cause and its context, each in turn."""

from __future__ import annotations

from collections.abc import Callable, Iterator


def errors_in_chain(error: BaseException, *, suppressed: bool = False) -> Iterator[BaseException]:
    """`error` and every error chained to it (`__cause__`, else an unsuppressed `__context__`), once each. With
    `suppressed`, a `__context__` that `raise ... from None` keeps out of the report is walked too: the error an
    error was raised in place of (one whose text quoted a secret, say) can still be told by its class."""
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        yield current
        hidden = current.__suppress_context__ and not suppressed
        current = current.__cause__ or (None if hidden else current.__context__)


def shown_as_is(error: BaseException, mask: Callable[[str], str]) -> BaseException | None:
    """`error` when no error in its chain has a text `mask` would change, else None: the cause to chain to an
    error raised in its place, whose report would print every text of the chain as it is."""
    return error if all(mask(text) == text for text in map(str, errors_in_chain(error))) else None
