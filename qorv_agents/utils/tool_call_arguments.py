"""The argument values of tool calls, known where the tools are called, so that telemetry can leave them out.

A tool's error may quote its arguments in any shape (a `KeyError` naming a person and a street, a
message quoting a value with `!r`) where no pattern finds them; but the values are known when the tool
is called. Every LangChain tool run, whoever runs it (a graph agent's tool node, the multi-action
executor, LangGraph's prebuilt `ToolNode`, an MCP tool, a nested agent), passes its callback manager's
`on_tool_start` and then `on_tool_end` or `on_tool_error`. `track_tool_call_arguments` adds a handler
there to every run: it holds the call's values in a context variable while the tool runs (so a report
made inside the call knows them) and hands them to the error that leaves the tool (so a report made
further out, such as the route's unhandled error or a span ended by a caller, knows them too).
ADK runs its tools without LangChain: `hold_adk_tool_call_arguments` and `note_adk_tool_error`, an ADK
agent's before-tool and tool-error callbacks, do the same there.
The libraries' own spans (ADK's, for one) are scrubbed as they end, where the failed call's context may
already be gone: the values of the last `FAILED_CALLS_KEPT` failed calls are therefore also kept
process-wide, indexed by their start as they are recorded, so that a text costs the same however many
are kept. Those are other calls' values: they are taken out only as whole tokens ("error" stays in
"RuntimeError"). Ordinary ones (a lower-case word, a number of fewer than five digits, a path of those, an
HTTP method, a media type) are taken out of other texts only with `ordinary_too`, for a span's text about an
error recorded after its call ended (an agent framework's exception event), so that one call's
`{"mode": "error", "method": "POST"}` does not blank every message and attribute after it.
`without_tool_call_arguments` takes them out of a text.
"""

from __future__ import annotations

import bisect
import functools
import json
import re
import threading
from collections import deque
from collections.abc import Iterator, Mapping
from contextvars import ContextVar
from typing import Any
from urllib.parse import quote, quote_plus
from uuid import UUID

from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.tracers import context as langchain_tracing

HIDDEN = "***"
# Shorter values (a flag, a digit, a two-letter code) would hide every occurrence of common text.
MIN_VALUE_LENGTH = 3
# Values this long that are more than a word of letters are hidden wherever they appear, glued to other letters
# too ("user_alice.smith", "ID98765432"); shorter ones and words only as whole words ("Ann" is not in "Annual").
GLUED_VALUE_LENGTH = 5
# The words of a value that are data on their own (a surname, a street's name, a code's digits): this long at
# least, with a capital or a digit; lower-case words ("lives", "unknown") are the prose around the data.
PART_LENGTH = 4
# A token this long with a digit (a key, an account number; no URL) is also hidden in pieces of `PIECE_LENGTH` characters, so that
# a text or two attributes holding it split, or cut short, still show none of it.
PIECED_TOKEN_LENGTH = 16
PIECE_LENGTH = 8
# A value's start this long, cut short where a text ends it ("Winifred Ashcom..."), is hidden too.
CUT_SHORT_LENGTH = 10
# A call's texts past this many are not looked for: an argument of 30,000 items costs no more than this.
TEXTS_KEPT_PER_CALL = 512
# On an error that left a tool: the text forms of that call's argument values.
_ERROR_ATTRIBUTE = "__qorv_tool_call_arguments__"

# The values of the tool calls in progress in this context (a nested call adds its own).
_current: ContextVar[tuple[str, ...]] = ContextVar("qorv_agents_tool_call_arguments", default=())
# Enough for the failures of the spans an exporter holds between two sends; bounded memory.
FAILED_CALLS_KEPT = 256
# Argument values too ordinary to be kept for other calls' texts: a lower-case word, a number of fewer than
# five digits, a path of those ("/api/v1/orders", the route of many requests), an HTTP method, a media type.
_ORDINARY = re.compile(
    r"[a-z]{1,10}|[+-]?(?=(?:[.,]?\d){1,4}$)[\d.,]+|(?:/(?:[a-z]{1,10}|v\d{1,2}|\d{1,4}))+/?"
    r"|get|head|post|put|patch|delete|options|connect|trace|GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS|CONNECT|TRACE"
    r"|(?:application|text|image|audio|video|multipart|font|model|message)/[a-z0-9][a-z0-9.+-]*"
)
# Tool calls in progress known at once; a call never ended (its loop closed under it) is forgotten past them.
RUNS_KEPT = 4096
_tracking = False


class CallTexts(tuple[str, ...]):
    """A call's argument texts; `ordinary` holds those that only its ordinary values gave."""

    ordinary: frozenset[str] = frozenset()


def argument_texts(arguments: Any) -> CallTexts:
    """The texts an argument value may appear as, at most `TEXTS_KEPT_PER_CALL`, in linear time.

    Each leaf's text as written, as quoted by `repr`/JSON and as percent- or plus-encoded in a URL; the
    keys of nested mappings that are no field name (a mapping of people's names to numbers holds data in
    its keys; "street" or "floor" is the shape of the data, and would hide those words in every text); and
    the leaves of a text that is JSON (an argument that carries a document).
    """
    texts: dict[str, None] = {}
    # The texts some value that is not ordinary gave too: those are kept for other calls' texts.
    distinct: set[str] = set()
    leaf_texts: list[str] = []
    for leaf in _leaves(arguments):
        text = str(leaf)
        leaf_texts.append(text)
        ordinary = _ORDINARY.fullmatch(text) is not None
        for form in (text, repr(text)[1:-1], json.dumps(text)[1:-1], quote(text, safe=""), quote_plus(text)):
            if len(form) >= MIN_VALUE_LENGTH:
                # Matched in any case: kept lower-cased, so that a search needs no case folding of its own.
                texts[form.lower()] = None
                if not ordinary:
                    distinct.add(form.lower())
        if len(texts) >= TEXTS_KEPT_PER_CALL:
            break
    # Parts after every whole value: a long token's pieces never crowd out another argument.
    for text in leaf_texts:
        for part in _parts(text):
            if len(texts) >= TEXTS_KEPT_PER_CALL:
                break
            texts[part.lower()] = None
            distinct.add(part.lower())
    call = CallTexts(tuple(texts)[:TEXTS_KEPT_PER_CALL])
    call.ordinary = frozenset(call).difference(distinct)
    return call


def _parts(text: str) -> Iterator[str]:
    """The pieces of a value an error may quote alone: its data words, and the pieces of its long tokens."""
    for word in re.findall(r"[^\W_]+", text):
        if len(word) >= PART_LENGTH and word != text and (not word.islower() or not word.isalpha()):
            yield word
    for token in text.split():
        # A key or a number, not an address: the pieces of "https://..." would hide every URL's scheme.
        if len(token) >= PIECED_TOKEN_LENGTH and "://" not in token and any(char.isdigit() for char in token):
            for start in range(0, len(token) - PIECE_LENGTH + 1):
                yield token[start : start + PIECE_LENGTH]


def _leaves(value: Any, depth: int = 0) -> Iterator[Any]:
    if value is None or isinstance(value, bool) or depth > 20:
        return
    if isinstance(value, Mapping):
        for key, item in value.items():
            if depth > 0 and isinstance(key, str) and not key.isidentifier():
                yield key
            yield from _leaves(item, depth + 1)
    elif isinstance(value, (list, tuple, set, frozenset)):
        for item in value:
            yield from _leaves(item, depth + 1)
    elif hasattr(value, "model_dump") and callable(value.model_dump):
        yield from _leaves(value.model_dump(), depth + 1)
    else:
        yield value
        if isinstance(value, str) and value.lstrip()[:1] in ("{", "["):
            try:
                document = json.loads(value)
            except ValueError:
                return
            yield from _leaves(document, max(depth, 1) + 1)


def _texts_of(error: BaseException | None) -> tuple[str, ...]:
    """The argument texts the error, its causes and the errors it groups carry."""
    texts: list[str] = []
    seen: set[int] = set()
    pending: list[BaseException | None] = [error]
    while pending:
        item = pending.pop()
        if item is None or id(item) in seen:
            continue
        seen.add(id(item))
        texts.extend(getattr(item, _ERROR_ATTRIBUTE, ()))
        pending.extend([item.__cause__, item.__context__, *getattr(item, "exceptions", ())])
    return tuple(texts)


# The kept values are indexed by their first `INDEXED_START` characters (whole when shorter), and those at least
# `LONG_START` long by that many, so that values sharing a common start ("item-...", "https://...") are not all
# looked at wherever a text holds that start.
INDEXED_START = 4
LONG_START = 8


class _KeptValues:
    """The values of the last `FAILED_CALLS_KEPT` failed calls, indexed by their start when a failure is recorded,
    so that finding those a text may hold costs a few look-ups per place in the text however many are kept."""

    def __init__(self) -> None:
        self._calls: deque[tuple[str, ...]] = deque()
        self._counts: dict[str, int] = {}
        self._by_start: dict[str, set[str]] = {}
        # Values shorter than `INDEXED_START` kept: only then does a text's every shorter piece need a look-up.
        self._short = 0
        # Changed with every value added or forgotten: a text scrubbed again under the same one gives the same text.
        self.version = 0
        self._lock = threading.Lock()

    def __bool__(self) -> bool:
        return bool(self._by_start)

    @staticmethod
    def _start(value: str) -> str:
        return value[:LONG_START] if len(value) >= LONG_START else value[:INDEXED_START]

    def add(self, values: tuple[str, ...]) -> None:
        values = tuple(dict.fromkeys(values))
        with self._lock:
            self.version += 1
            self._calls.append(values)
            for value in values:
                count = self._counts.get(value, 0)
                self._counts[value] = count + 1
                if not count:
                    self._by_start.setdefault(self._start(value), set()).add(value)
                    self._short += len(value) < INDEXED_START
            while len(self._calls) > FAILED_CALLS_KEPT:
                self._forget(self._calls.popleft())

    def _forget(self, values: tuple[str, ...]) -> None:
        for value in values:
            count = self._counts.pop(value) - 1
            if count:
                self._counts[value] = count
                continue
            start = self._start(value)
            same_start = self._by_start[start]
            same_start.discard(value)
            if not same_start:
                del self._by_start[start]
            self._short -= len(value) < INDEXED_START

    def clear(self) -> None:
        with self._lock:
            self.version += 1
            self._calls.clear()
            self._counts.clear()
            self._by_start.clear()
            self._short = 0

    @property
    def has_short(self) -> bool:
        return self._short > 0

    def starting_in(self, lowered: str, pieces: set[str]) -> list[str]:
        """The kept values whose start stands in `lowered`; `pieces` holds its pieces (`_text_pieces`)."""
        found: list[str] = []
        with self._lock:
            if not self._by_start:
                return found
            for piece in pieces:
                values = self._by_start.get(piece)
                if values:
                    found.extend(values)
        return found


def _text_pieces(lowered: str, kept: bool, short: bool) -> set[str]:
    """A text's pieces of `INDEXED_START` characters, and with values `kept` of `LONG_START` (and of 3, for `short`
    ones kept), built once for every search in it: each costs a pass over the text."""
    pieces = {lowered[index : index + INDEXED_START] for index in range(len(lowered) - INDEXED_START + 1)}
    if kept:
        pieces.update({lowered[index : index + LONG_START] for index in range(len(lowered) - LONG_START + 1)})
    if short:
        pieces.update({lowered[index : index + 3] for index in range(len(lowered) - 2)})
    return pieces


# Other calls' distinctive values, and their ordinary ones (taken out only of error texts recorded after a call).
_kept = _KeptValues()
_kept_ordinary = _KeptValues()
# Another call's value is hidden only as a whole token (not where a letter or digit goes on either side of it),
# unless it holds a digit: a key's or an account number's piece glued to other characters is still data.
_TOKEN_START, _TOKEN_END = r"(?<![^\W_])", r"(?![^\W_])"
# A call's own word of letters is hidden where no letter goes on either side of it: "error" stays in
# "LookupError", a name glued to digits ("quillardo42") is still hidden.
_WORD_START, _WORD_END = r"(?<![^\W\d_])", r"(?![^\W\d_])"


@functools.lru_cache(maxsize=256)
def _pattern(own: tuple[str, ...], others: tuple[str, ...]) -> re.Pattern[str]:
    # Longest first, so a value is hidden whole rather than around a shorter one inside it; a short value of the
    # call's own that starts or ends with a letter or digit is matched as a whole word there, and so is a word of
    # letters alone ("error" stays in "LookupError"); another call's value also when it holds no digit. Any case:
    # an error may write a value upper-cased, a URL its percent-escapes either way.
    parts = []
    for text, whole_word in sorted(
        [(text, len(text) < GLUED_VALUE_LENGTH or text.isalpha()) for text in own]
        + [(text, len(text) < GLUED_VALUE_LENGTH or not any(char.isdigit() for char in text)) for text in others],
        key=lambda item: len(item[0]),
        reverse=True,
    ):
        word = text in own and len(text) >= GLUED_VALUE_LENGTH and text.isalpha()
        start = (_WORD_START if word else _TOKEN_START) if whole_word and re.match(r"\w", text) else ""
        end = (_WORD_END if word else _TOKEN_END) if whole_word and re.search(r"\w$", text) else ""
        parts.append(f"{start}{re.escape(text)}{end}")
    return re.compile(f"(?=({'|'.join(parts)}))", re.IGNORECASE)


# Texts this long are scrubbed once for the same values looked for: telemetry hands one error's text over from
# several places (a span's status and exception event, the error event), and each search costs a pass over it.
# The last `_SCRUBBED_KEPT` such texts are kept with their scrubbed forms.
_SCRUBBED_FROM_LENGTH = 65_536
_SCRUBBED_KEPT = 4
# Each by the values looked for, then by the version of the ordinary ones kept (None: those not looked for).
_scrubbed: dict[tuple[Any, ...], dict[int | None, str]] = {}
_scrubbed_lock = threading.Lock()


def without_tool_call_arguments(text: str, error: BaseException | None = None, *, ordinary_too: bool = False) -> str:
    """`text` with the argument values of the tool calls in progress, and of those `error` left, hidden; and
    the distinctive values of the failed calls kept (their ordinary ones too with `ordinary_too`), as whole
    tokens."""
    if not text:
        return text
    own = dict.fromkeys((*_current.get(), *_texts_of(error)))
    if not own and not _kept and not (ordinary_too and _kept_ordinary):
        return text  # nothing to look for
    if len(text) < _SCRUBBED_FROM_LENGTH:
        return _without(text, tuple(own), ordinary_too)
    key = (text, tuple(own), _kept.version)
    ordinary = _kept_ordinary.version if ordinary_too else None
    with _scrubbed_lock:
        forms = _scrubbed.get(key, {})
        scrubbed = forms.get(ordinary)
        if scrubbed is None and ordinary is None and any(form == text for form in forms.values()):
            scrubbed = text  # nothing found with the ordinary values too: nothing without them either
    if scrubbed is None:
        scrubbed = _without(text, key[1], ordinary_too)
        with _scrubbed_lock:
            _scrubbed.setdefault(key, {})[ordinary] = scrubbed
            while len(_scrubbed) > _SCRUBBED_KEPT:
                del _scrubbed[next(iter(_scrubbed))]
    return scrubbed


def _without(text: str, own: tuple[str, ...], ordinary_too: bool) -> str:
    # A plain search first: a text usually holds none of them, and one pattern of hundreds is slow to run. Only
    # values whose first four characters stand somewhere in the text are searched for (one look-up each).
    lowered = text.lower()
    # Of the text's pieces only those of `INDEXED_START` characters are as long as an own value's start.
    kept = [_kept, _kept_ordinary] if ordinary_too else [_kept]
    text_pieces = _text_pieces(lowered, any(kept), any(values.has_short for values in kept))
    own_known = tuple(value for value in own if len(value) < INDEXED_START or value[:INDEXED_START] in text_pieces)
    others = _kept.starting_in(lowered, text_pieces)
    if ordinary_too:
        others += _kept_ordinary.starting_in(lowered, text_pieces)
    others_known = tuple(dict.fromkeys(value for value in others if value not in own))
    own_present = tuple(value for value in own_known if value in lowered)
    others_present = tuple(sorted(value for value in others_known if value in lowered))
    # Every place any value starts (overlapping ones too: two pieces of one key), and every start of a long value
    # cut short ("Winifred Ashcom"), merged into runs hidden whole. (A text whose lower case is longer than
    # itself has no places in common with it: only the pattern, which matches in any case, reads it.)
    runs: list[tuple[int, int]] = []
    if len(lowered) == len(text):
        runs.extend(_cut_short(lowered, own_known))
        runs.extend(run for run in _cut_short(lowered, others_known) if not lowered[run[0] - 1 : run[0]].isalnum())
    if own_present or others_present:
        pattern = _pattern(own_present, others_present)
        runs.extend((found.start(), found.start() + len(found.group(1))) for found in pattern.finditer(text))
    if not runs:
        return text
    pieces: list[str] = []
    end = 0
    for start, stop in sorted(runs):
        if start > end or not pieces:
            pieces.append(text[end:start])
            pieces.append(HIDDEN)
            end = stop
        else:
            end = max(end, stop)
    pieces.append(text[end:])
    return "".join(pieces)


def _cut_short(lowered: str, known: tuple[str, ...]) -> Iterator[tuple[int, int]]:
    """Where `lowered` holds the first `CUT_SHORT_LENGTH` characters or more of a known value and then stops (its end,
    or a character that is no letter or digit)."""
    by_head: dict[str, list[str]] = {}
    for value in known:
        if len(value) > CUT_SHORT_LENGTH:
            by_head.setdefault(value[:CUT_SHORT_LENGTH], []).append(value)
    for head, values in by_head.items():
        # Sorted, the value sharing the longest start with the text there is one of the two beside its place.
        values.sort()
        longest = max(map(len, values))
        start = lowered.find(head)
        while start >= 0:
            place = bisect.bisect_left(values, lowered[start : start + longest])
            stop = start + max(_common_length(lowered, start, value) for value in values[max(place - 1, 0) : place + 1])
            # Cut short where the text stops ("Ashcom...", "Ashcom'"), not where prose that starts alike goes on.
            if stop == len(lowered) or not lowered[stop].isalnum():
                yield start, stop
            start = lowered.find(head, start + 1)


def _common_length(text: str, start: int, value: str) -> int:
    """How many characters of `value` `text` holds from `start` on, known to be `CUT_SHORT_LENGTH` at least."""
    low, high = CUT_SHORT_LENGTH, min(len(value), len(text) - start)
    while low < high:
        middle = (low + high + 1) // 2
        if text.startswith(value[low:middle], start + low):
            low = middle
        else:
            high = middle - 1
    return low


def _note_failure(error: BaseException, texts: tuple[str, ...]) -> None:
    """The failed call's values go with its error, and are kept for spans sent later."""
    if not texts:
        return
    # Ordinary values too, apart: spans a library exports after the call has ended (an agent framework's
    # exception events) have only these to hide the call's own values by.
    ordinary: frozenset[str] = getattr(texts, "ordinary", frozenset())
    _kept.add(tuple(text for text in texts if text not in ordinary))
    _kept_ordinary.add(tuple(text for text in texts if text in ordinary))
    try:
        setattr(error, _ERROR_ATTRIBUTE, (*getattr(error, _ERROR_ATTRIBUTE, ()), *texts))
    except AttributeError:
        pass  # an error type without attributes of its own: the kept values still serve


def hold_adk_tool_call_arguments(tool: Any, args: dict[str, Any], tool_context: Any) -> None:
    """ADK's before-tool callback: the call's values are known to reports made while it runs; never answers."""
    if _tracking:
        _current.set(_current.get() + argument_texts(args))
    return None


def note_adk_tool_error(tool: Any, args: dict[str, Any], tool_context: Any, error: Exception) -> None:
    """ADK's tool-error callback: the failed call's values go with its error; the error is left as it is."""
    if _tracking:
        _note_failure(error, argument_texts(args))
    return None


class _ToolCallArguments(BaseCallbackHandler):
    """Holds each tool call's argument values in `_current` while it runs; gives them to its error."""

    # Called in place, also from async runs: the variable is then set in the tool run's own context.
    run_inline = True

    def __init__(self) -> None:
        super().__init__()
        # Each call in progress: its texts, the variable's value before it and the value it set. No context
        # token: a token keeps its whole context alive, and a call left pending in a loop closed by hand
        # never ends. At most `RUNS_KEPT` calls, the oldest forgotten first.
        self._runs: dict[UUID, tuple[tuple[str, ...], tuple[str, ...], tuple[str, ...]]] = {}

    def on_tool_start(
        self, serialized: dict[str, Any], input_str: str, *, run_id: UUID, inputs: Any = None, **kwargs: Any
    ) -> None:
        texts = argument_texts(inputs if inputs is not None else input_str)
        before = _current.get()
        during = before + texts
        _current.set(during)
        self._runs[run_id] = (texts, before, during)
        while len(self._runs) > RUNS_KEPT:
            try:
                del self._runs[next(iter(self._runs))]
            except (KeyError, RuntimeError, StopIteration):
                break  # another thread changed them meanwhile

    def _leave(self, run_id: UUID) -> tuple[str, ...]:
        texts, before, during = self._runs.pop(run_id, ((), (), ()))
        # Only where this call set the value: a call ended from another context leaves that context alone.
        if texts and _current.get() is during:
            _current.set(before)
        return texts

    def on_tool_end(self, output: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._leave(run_id)

    def on_tool_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        _note_failure(error, self._leave(run_id))


_HANDLER = _ToolCallArguments()
# The variable's default is the handler, so LangChain adds it to runs in every thread and task once registered.
_handler_var: ContextVar[_ToolCallArguments | None] = ContextVar("qorv_agents_tool_call_arguments_handler", default=_HANDLER)
_lock = threading.Lock()


def _registered() -> bool:
    return any(hook[0] is _handler_var for hook in langchain_tracing._configure_hooks)


def track_tool_call_arguments() -> None:
    """From now on every LangChain tool run in the process records its arguments for telemetry; idempotent."""
    global _tracking
    with _lock:
        _tracking = True
        if not _registered():
            langchain_tracing.register_configure_hook(_handler_var, inheritable=True)


def stop_tracking_tool_call_arguments() -> None:
    """Take the handler out of LangChain's hooks again and forget the failed calls kept."""
    global _tracking
    with _lock:
        _tracking = False
        _kept.clear()
        _kept_ordinary.clear()
        # LangChain offers registration only; its hook list is the one place to undo it.
        langchain_tracing._configure_hooks[:] = [
            hook for hook in langchain_tracing._configure_hooks if hook[0] is not _handler_var
        ]
