"""The trace's sampling context names its root span masked, as the span itself is sent.

Sentry sends a trace's sampling context as the "trace" header of every envelope of the trace and, as
`sentry-transaction=...` in the `baggage` header, to every service the traced code calls. The SDK takes it
from the root span's name the first time it is read and keeps it: no hook of the SDK sees it, so a name
holding a URL's password (`start_span(name="sync http://alice:<pw>@db/x")`) left in clear there while the
span went masked. The one place the name enters it is `Baggage.populate_from_segment`; the set-up that
made a client registers its name scrubber here, and the sampling context of that client's traces takes the
scrubbed name.
"""

from __future__ import annotations

import weakref
from typing import Any

import sentry_sdk
from sentry_sdk.tracing_utils import Baggage

from tavo_core.telemetry.scrub import TextScrubber

_TRANSACTION = "transaction"
# Set on the wrapper, so that a second set-up never wraps it again.
_WRAPPED = "__tavo_masks_transaction__"

# Per client: a client the host made itself, or one made with personal data allowed, keeps the SDK's rule.
_name_scrubbers: weakref.WeakKeyDictionary[Any, TextScrubber] = weakref.WeakKeyDictionary()


def mask_trace_names_for(client: Any, scrub: TextScrubber | None) -> None:
    """The sampling context of `client`'s traces names their root span scrubbed by `scrub` (None: as named)."""
    if scrub is None:
        _name_scrubbers.pop(client, None)
    else:
        _name_scrubbers[client] = scrub
    _wrap_once()


def masked_transaction(items: dict[str, Any], scrub: TextScrubber) -> None:
    """`items` (a sampling context's) with its transaction name scrubbed; left out when the scrubber fails."""
    name = items.get(_TRANSACTION)
    if not isinstance(name, str):
        return
    try:
        items[_TRANSACTION] = scrub(name)
    except Exception:
        # A host's masker that fails: the name is left out (the SDK leaves it out of low-quality names too).
        del items[_TRANSACTION]


def _wrap_once() -> None:
    original = Baggage.__dict__["populate_from_segment"].__func__
    if getattr(original, _WRAPPED, False):
        return

    def populate_from_segment(cls: type[Baggage], segment: Any) -> Baggage:
        baggage: Baggage = original(cls, segment)
        scrub = _name_scrubbers.get(sentry_sdk.get_client())
        if scrub is not None:
            masked_transaction(baggage.sentry_items, scrub)
        return baggage

    setattr(populate_from_segment, _WRAPPED, True)
    populate_from_segment.__doc__ = original.__doc__
    Baggage.populate_from_segment = classmethod(populate_from_segment)  # type: ignore[method-assign,assignment]
