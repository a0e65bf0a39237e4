"""What telemetry may say, when personal data may not be sent: every text it carries scrubbed.

A text is scrubbed in two steps: the values a validation error quotes (pydantic writes the input
it refused, which for a tool is an argument the model wrote) are left out, then the masker hides
personal data (and, with a wider masker a host hands in, secrets such as a URL's password). Events
and spans are walked whole, so an exception's text, a message, a breadcrumb or an attribute is
scrubbed wherever an integration put it; a value under a name that names a credential is hidden whole (a
mapping there, and a list under "tokens", as a log line shows it);
timestamps and the identifiers the SDKs make are kept as
they are.

Names (an exception's type, a transaction, a span, a route template, a header, a logger) are scrubbed by
the scrubber's `name` masker only: a masker for values may also hide what it knows from elsewhere (the
arguments of other calls, say "users" or "content-type"), which would leave a name unreadable; a name is
still masked for personal data and secrets.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

# The one rule of which names name a credential, and the one walk of structures, as the log records' masking holds
# them (the package's core when it handed them over).
from tavo_core.logger.regex_pii_logger_handler import TOKEN_PLAIN_KINDS, _names_credential, _names_token_ids, walked
from qorv_core.json_text import distinct_keys

# A session's record ({"session": {"id": "s-1"}}, a host's context) is read by its own names, as the text rule reads it.
from qorv_core.url_secrets import _names_a_session, option_value_masked

TextScrubber = Callable[[str], str]

_INPUT_VALUE = "input_value="
_INPUT_TYPE = ", input_type="
HIDDEN_INPUT = "***"


def without_validation_inputs(text: str) -> str:
    """The text with the refused inputs that pydantic's validation errors quote replaced by "***".

    Pydantic writes each refused field on a line ending "[type=..., input_value=<repr>, input_type=...]":
    the part between the two markers, on that line, is the input.
    """
    if _INPUT_VALUE not in text:
        return text
    lines = text.split("\n")
    for index, line in enumerate(lines):
        start = line.find(_INPUT_VALUE)
        if start < 0:
            continue
        end = line.rfind(_INPUT_TYPE)
        if end < start:
            # Cut short or not pydantic's: hide everything after the marker rather than guess its end.
            end = len(line)
        lines[index] = line[: start + len(_INPUT_VALUE)] + HIDDEN_INPUT + line[end:]
    return "\n".join(lines)


# A text past this many characters is cut, `CUT_MARK` included, as a log line's message is: its scrubbing would cost
# passes over megabytes on the loop that recorded it, and the event would carry them all.
MOST_TEXT_LENGTH = 500_000
CUT_MARK = "... [TRUNCATED]"
_HEAD_LENGTH = MOST_TEXT_LENGTH - len(CUT_MARK)
# A long text is masked this far past the limit before it is cut, so that a datum standing across the limit is
# masked whole; of a text longer still, the masked text's last this many characters are never kept, a datum cut
# short where the masking stopped reading being unknown to the masker.
MASKED_PAST = 1_000
# A cut goes back to the last blank this near the limit, so that it splits no word.
_CUT_BLANK_WITHIN = 1_000


def masked_within_bound(text: str, mask: TextScrubber) -> str:
    """`text` masked by `mask`, within `MOST_TEXT_LENGTH` characters. A longer text's first `MOST_TEXT_LENGTH` +
    `MASKED_PAST` characters are masked (the masker reads no more), then the masked text is cut, at a blank near
    the limit where one stands, and `CUT_MARK` added: no part of a datum the masker hides whole is left."""
    if len(text) <= MOST_TEXT_LENGTH:
        return mask(text)
    read = text[: MOST_TEXT_LENGTH + MASKED_PAST]
    masked = mask(read)
    # Where the masker's reading cut the text short, the masked end may hold a datum cut short: never kept.
    end = max(0, min(_HEAD_LENGTH, len(masked) - (MASKED_PAST if len(read) < len(text) else 0)))
    start = max(0, end - _CUT_BLANK_WITHIN)
    blank = max(masked.rfind(" ", start, end), masked.rfind("\n", start, end))
    return masked[: blank if blank > 0 else end] + CUT_MARK


def bounded(scrub: TextScrubber) -> TextScrubber:
    """`scrub` that reads and gives back a text within `MOST_TEXT_LENGTH` characters (`masked_within_bound`)."""

    def scrub_bounded(text: str) -> str:
        return masked_within_bound(text, scrub)

    return scrub_bounded


@dataclass(frozen=True)
class TelemetryScrubber:
    """Scrubs telemetry's values (messages, attributes, breadcrumbs) when called, its names with `name`, and the
    texts a span holds about an error no longer at hand (its status, its exception events) with `error`."""

    value: TextScrubber
    name: TextScrubber
    error: TextScrubber | None = None

    def __call__(self, text: str) -> str:
        return self.value(text)

    def names_only(self) -> TelemetryScrubber:
        return TelemetryScrubber(self.name, self.name, self.name)

    def for_errors(self) -> TelemetryScrubber:
        return TelemetryScrubber(self.error or self.value, self.name, self.error)


def names_of(scrub: TextScrubber) -> TextScrubber:
    """What scrubs names: a plain text scrubber scrubs names as it scrubs values."""
    return scrub.name if isinstance(scrub, TelemetryScrubber) else scrub


def for_errors(scrub: TextScrubber) -> TextScrubber:
    """What scrubs a span's texts about an error (status, exception events): a plain scrubber as any value."""
    return scrub.for_errors() if isinstance(scrub, TelemetryScrubber) else scrub


def value_scrubber(masker: TextScrubber) -> TextScrubber:
    """Scrubs a value whole, however long: validation inputs left out, then `masker` applied."""

    def scrub(text: str) -> str:
        return masker(without_validation_inputs(text))

    return scrub


def text_scrubber(
    masker: TextScrubber, name_masker: TextScrubber | None = None, error_masker: TextScrubber | None = None
) -> TelemetryScrubber:
    """Scrubs a value: validation inputs left out, then `masker` applied; names by `name_masker` (by default
    `masker`); a span's texts about an error no longer at hand by `error_masker` first, then as values."""

    scrub = value_scrubber(masker)

    def scrub_error(text: str) -> str:
        return scrub(error_masker(text)) if error_masker is not None else scrub(text)

    return TelemetryScrubber(
        bounded(scrub), bounded(name_masker or masker), bounded(scrub_error) if error_masker is not None else None
    )


# Keys whose values are names (an exception's type, a logger, a transaction, a route, a frame's function, a
# span's or a thread's name), by their last dotted part ("exception.type", "http.route", "logger.name").
_NAME_KEY_ENDS = frozenset(
    {"type", "module", "function", "filename", "abs_path", "package", "transaction", "logger", "category", "op",
     "origin", "route", "method", "platform", "level", "severity_text", "template", "namespace", "file.path",
     "filepath"}
)
# A "name" of these is a person's ("user.name"), a value like any other.
_PERSON_PARTS = frozenset({"user", "enduser", "person", "customer", "client", "sender", "recipient"})


def is_name_key(key: Any) -> bool:
    """Whether the value under `key` is a name, scrubbed as names are."""
    if not isinstance(key, str):
        return False
    parts = key.lower().split(".")
    if parts[-1] in _NAME_KEY_ENDS or ".".join(parts[-2:]) in _NAME_KEY_ENDS:
        return True
    return len(parts) > 1 and parts[-1] == "name" and _PERSON_PARTS.isdisjoint(parts)


# The forms of the identifiers the SDKs make (event, trace and span ids; UUIDs).
_GENERATED_ID = re.compile(r"[0-9a-fA-F]{16}|[0-9a-fA-F]{32}|[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")
# The keys under which the SDKs put the identifiers they make; one of them may be all digits by chance.
_SDK_ID_KEYS = frozenset({"event_id", "trace_id", "span_id", "parent_span_id", "segment_id", "sid"})


def _is_time(key: Any) -> bool:
    return isinstance(key, str) and key.endswith("timestamp")


def _is_identifier(key: Any) -> bool:
    return isinstance(key, str) and (key == "id" or key.endswith(("_id", ".id")))


def _is_generated_id(key: str, value: str) -> bool:
    # Elsewhere (a user's id, a session's) sixteen digits are an identity number, not a generated id.
    return bool(_GENERATED_ID.fullmatch(value)) and (key in _SDK_ID_KEYS or not value.isdigit())


def is_credential_under(key: Any, value: Any) -> bool:
    """Whether `value` is hidden whole for its key: a span attribute or breadcrumb datum named "password" (or
    "http.request.header.x-api-key"). No pattern of the masker finds a plain value, but its name says what it is;
    None and flags say nothing, and a mapping is shown as the record walk shows it there (`_credential_mapping`)."""
    return _names_credential(key) and value is not None and not isinstance(value, (bool, dict))


def _credential_mapping(key: Any, value: dict[Any, Any], scrub: TextScrubber) -> Any:
    """A mapping under a credential's name, as a log line shows it there: the record walk decides. It hides it whole
    ("api_keys": {"openai": K}, "password": {"value": P}), shows a schema describing the credential with its
    literals hidden, and walks a security scheme's descriptor by its own keys. An item the walk shows there as it
    shows that item alone is scrubbed as any item; one it shows otherwise was hidden for its place, and goes as the
    walk shows it."""
    shown = walked({key: value})
    in_place = next(iter(shown.values())) if isinstance(shown, dict) and len(shown) == 1 else HIDDEN_INPUT
    if not isinstance(in_place, dict):
        return HIDDEN_INPUT
    if in_place.keys() != value.keys():
        # Keys the walk masked: only its own masked copy can be matched to what it hid.
        return scrub_value(in_place, scrub)
    return scrub_value(
        {item_key: item if in_place[item_key] == walked(item) else in_place[item_key] for item_key, item in value.items()},
        scrub,
    )


def scrub_attribute(key: Any, value: Any, scrub: TextScrubber) -> Any:
    """The value under `key` scrubbed: hidden whole under a credential's name, a name's scrubbing under a name's,
    kept as it is when a time or an identifier the SDKs made, a value's scrubbing otherwise."""
    if isinstance(value, dict) and value.keys() == {"value", "type"}:
        # The SDK's typed attribute (a streamed span's, a log's): the rule of its key holds for its value.
        return {**value, "value": scrub_attribute(key, value["value"], scrub)}
    if _is_time(key):
        return value
    if is_credential_under(key, value):
        return HIDDEN_INPUT
    if isinstance(value, dict) and _names_credential(key) and not (isinstance(key, str) and _names_a_session(key)):
        return _credential_mapping(key, value, scrub)
    if not isinstance(value, TOKEN_PLAIN_KINDS) and _names_token_ids(key):
        # A list (a set, a deque) under "tokens", as a log line shows it there: its texts hidden, a model's token ids
        # kept; a mapping or any other collection hidden whole.
        shown = walked({key: value})
        return scrub_value(shown[key] if isinstance(shown, dict) and key in shown else HIDDEN_INPUT, scrub)
    if isinstance(value, str) and _names_token_ids(key):
        # The SDK's serializer sends a collection it cannot write (a deque) as its repr text: read as the record walk
        # reads a text under "tokens" ("tokens=deque(['T'])", a YAML block), its texts hidden, a model's token ids
        # (and a text alone) kept.
        return option_value_masked(key, value, scrub)
    if _is_identifier(key) and isinstance(value, str) and _is_generated_id(key, value):
        # Any other identifier (a user's, a session's) is scrubbed as every text is: an e-mail
        # address used as one is still personal.
        return value
    if is_name_key(key):
        return scrub_value(value, scrub.names_only() if isinstance(scrub, TelemetryScrubber) else scrub)
    return scrub_value(value, scrub)


def scrub_value(value: Any, scrub: TextScrubber) -> Any:
    """A copy of a JSON-like value with every text, key and number whose text form shows a datum scrubbed."""
    if isinstance(value, str):
        return scrub(value)
    if isinstance(value, dict):
        name = names_of(scrub)
        items = list(value.items())
        keys = [key for key, _ in items]
        # Two keys scrubbed to one text (two e-mails) are told apart as a log record's are, so no entry is lost.
        shown = distinct_keys(keys, [name(key) if isinstance(key, str) else key for key in keys])
        return {shown_key: scrub_attribute(key, item, scrub) for shown_key, (key, item) in zip(shown, items)}
    if isinstance(value, (list, tuple)):
        return _scrub_sequence(list(value), scrub)
    if isinstance(value, int) and not isinstance(value, bool):
        text = str(value)
        masked = scrub(text)
        return value if masked == text else masked
    return value


def _scrub_sequence(items: list[Any], scrub: TextScrubber) -> Any:
    """A list's items scrubbed; those the record walk hides for their place hidden as a log line shows them.

    An item may be a credential for the item before it: a command line's value after its option ("--api-key", K),
    a pair's value after its name ("x-api-key", K). Only the record walk reads a list that way, and only after an
    item naming a credential or "tokens" ("--tokens", '{"access": T}'); an item it shows otherwise than it shows that
    item alone was hidden for its place."""
    if not any(_names_credential(item) or _names_token_ids(item) for item in items[:-1]):
        return [scrub_value(item, scrub) for item in items]
    shown = walked(items)
    if not isinstance(shown, list) or len(shown) != len(items):
        # The walk could not read the list (nesting too deep, say): its masked text stands for it.
        return scrub_value(shown, scrub)
    return [
        scrub_value(item, scrub) if in_place == walked(item) else in_place
        for item, in_place in zip(items, shown)
    ]


def scrub_sampling_context(items: dict[str, Any], scrub: TextScrubber) -> dict[str, Any]:
    """A trace's sampling context (an envelope's "trace" header, the `sentry-` items of `baggage`) with every
    item scrubbed as a name; an item whose scrubbing fails is left out, but for the SDK's own ids and figures.

    Its items are names and the SDK's own ids and figures (trace id, the DSN's public key, sample rate), which no
    pattern of the masker changes; a peer's context may hold anything, a root span's name with a password in it
    or an item with an e-mail. No item is hidden for its key: the public key is sent in every envelope anyway."""
    name = names_of(scrub)
    scrubbed: dict[str, Any] = {}
    for key, value in items.items():
        try:
            scrubbed[key] = name(value) if isinstance(value, str) else scrub_value(value, name)
        except Exception:
            # A host's masker that fails: the item is left out (the SDK leaves out a low-quality name too), but for
            # one of the SDK's own that the record walk finds nothing in; without those the trace cannot be read.
            if key in _SDK_CONTEXT_ITEMS and _shows_nothing(value):
                scrubbed[key] = value
    return scrubbed


# The items of a sampling context that the SDK fills from its own ids, figures and options.
_SDK_CONTEXT_ITEMS = frozenset(
    {"trace_id", "public_key", "org_id", "sampled", "sample_rate", "sample_rand", "release", "environment"}
)


def _shows_nothing(value: Any) -> bool:
    """Whether the record walk shows `value` as it is (no personal datum or secret found in it)."""
    try:
        return bool(walked(value) == value)
    except Exception:
        return False


def scrub_event(event: dict[str, Any], scrub: TextScrubber) -> dict[str, Any]:
    """An event with every text scrubbed (`before_send`); its trace's sampling context, which the SDK sends as
    the envelope's "trace" header, as every sampling context is."""
    scrubbed = scrub_value(event, scrub)
    contexts = event.get("contexts")
    trace = contexts.get("trace") if isinstance(contexts, dict) else None
    context = trace.get("dynamic_sampling_context") if isinstance(trace, dict) else None
    scrubbed_trace = (scrubbed.get("contexts") or {}).get("trace")
    if isinstance(context, dict) and isinstance(scrubbed_trace, dict):
        scrubbed_trace["dynamic_sampling_context"] = scrub_sampling_context(context, scrub)
    return scrubbed


def scrub_span(span: dict[str, Any], scrub: TextScrubber) -> dict[str, Any]:
    """A streamed span's name and attributes scrubbed (`before_send_span`; the SDK keeps only those changes)."""
    scrubbed = dict(span)
    if isinstance(span.get("name"), str):
        scrubbed["name"] = names_of(scrub)(span["name"])
    if isinstance(span.get("attributes"), dict):
        scrubbed["attributes"] = scrub_value(span["attributes"], scrub)
    return scrubbed


def scrub_log(log: dict[str, Any], scrub: TextScrubber) -> dict[str, Any]:
    """A log sent to Sentry with its body and attributes scrubbed (`before_send_log`); its times and ids kept."""
    scrubbed = dict(log)
    if isinstance(log.get("body"), str):
        scrubbed["body"] = scrub(log["body"])
    if isinstance(log.get("attributes"), dict):
        scrubbed["attributes"] = scrub_value(log["attributes"], scrub)
    return scrubbed
