"""A trace's sampling context leaves the process masked, whoever named its items.

Sentry sends a trace's sampling context as the "trace" header of every envelope of the trace and, as
`sentry-...` items of the `baggage` header, to every service the traced code calls. It names the root span:
ours, or, when a request continued a peer's trace, whatever the peer's own `baggage` said (a name holding a
URL's password, an item holding an e-mail), which the SDK keeps and passes on as it came.

No hook of the SDK reaches those headers: `before_send` sees an error event's copy only, spans' envelopes and
requests to peers are sent without one. Every copy is read from a `Baggage` through one of its two ways
out, `dynamic_sampling_context()` (envelope headers, events' trace context) and `serialize()` (outgoing
headers): those two are wrapped, so that what a context holds is masked as it leaves, however it was made. The
set-up registers the client it made with its name scrubber; the wrappers are installed while the last
set-up's client masks (taken off by a set-up that lets personal data through), and pass any other client's
contexts (a host's own `sentry_sdk.init`) through unchanged.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable
from typing import Any

import sentry_sdk
from sentry_sdk.tracing_utils import Baggage

from tavo_core.telemetry.scrub import TextScrubber, scrub_sampling_context

# Set on each wrapper: the method it wraps.
_WRAPPED = "__tavo_wrapped__"

# The last set-up's client, when it masks: any other (a client the host made itself, one made with personal
# data allowed, one a later set-up replaced) keeps the SDK's rule.
_name_scrubbers: weakref.WeakKeyDictionary[Any, TextScrubber] = weakref.WeakKeyDictionary()


def mask_trace_names_for(client: Any, scrub: TextScrubber | None) -> None:
    """The sampling contexts of `client`, the client a set-up just made, leave scrubbed by `scrub` as names
    (None: as they are); the client an earlier set-up made is let go.

    The SDK is wrapped while a client is registered here, and put back when none is."""
    _name_scrubbers.clear()
    if scrub is not None:
        _name_scrubbers[client] = scrub
        _wrap()
    else:
        _unwrap()


def _scrubber() -> TextScrubber | None:
    return _name_scrubbers.get(sentry_sdk.get_client())


def _masked_context(original: Callable[[Baggage], dict[str, str]]) -> Callable[[Baggage], dict[str, str]]:
    def dynamic_sampling_context(self: Baggage) -> dict[str, str]:
        items = original(self)
        scrub = _scrubber()
        return items if scrub is None else scrub_sampling_context(items, scrub)

    return dynamic_sampling_context


def _masked_header(original: Callable[..., str]) -> Callable[..., str]:
    def serialize(self: Baggage, include_third_party: bool = False) -> str:
        scrub = _scrubber()
        if scrub is not None:
            # The peer's other (third-party) items are its own, passed on only when a caller asks for them.
            self = Baggage(scrub_sampling_context(self.sentry_items, scrub), self.third_party_items, self.mutable)
        return original(self, include_third_party)

    return serialize


_WRAPPERS: dict[str, Callable[[Any], Callable[..., Any]]] = {
    "dynamic_sampling_context": _masked_context,
    "serialize": _masked_header,
}


def _wrap() -> None:
    for name, wrapper in _WRAPPERS.items():
        current = vars(Baggage)[name]
        if hasattr(current, _WRAPPED):
            continue
        wrapped = wrapper(current)
        setattr(wrapped, _WRAPPED, current)
        wrapped.__doc__ = current.__doc__
        setattr(Baggage, name, wrapped)


def _unwrap() -> None:
    for name in _WRAPPERS:
        current = vars(Baggage)[name]
        # Only ours is taken off: a wrapper someone put over it since stays, and ours under it passes through.
        if hasattr(current, _WRAPPED):
            setattr(Baggage, name, getattr(current, _WRAPPED))
