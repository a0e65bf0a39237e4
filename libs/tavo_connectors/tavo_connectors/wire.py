"""The connector platform's REST contract: paths, payload checks and error texts.

Pure functions only; `connector.py` does the sending. README.md describes the contract.
"""

from __future__ import annotations

import email.utils
import json
import math
from collections.abc import Iterable, Mapping
from datetime import datetime, timezone
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote, urlsplit

import httpx
from qorv_core.text_masking import (
    blank_in_host_or_port,
    followed_by,
    has_unsendable_user_part,
    length_past_limit,
    mask_text,
    port_past_limit,
    refused_base_url_as,
    strip_blanks,
    without_secrets,
)

from tavo_connectors.json_elements import json_elements_within, rough_json_elements

MODULES_PATH = "modules"

# Statuses worth another attempt of a read: the platform or something in front of it was busy or down.
RETRYABLE_STATUSES = frozenset({408, 425, 429, 500, 502, 503, 504})
# Statuses that say the platform did not run the request (rate limited, not taking requests):
# the only ones after which an action is sent again. After a 500, 502 or 504 it may have run.
ACTION_RETRYABLE_STATUSES = frozenset({429, 503})
# The longest wait a platform's Retry-After is granted before the next attempt; asked for longer,
# the request fails at once, saying so, rather than trying again sooner than asked.
MAX_RETRY_AFTER = 30.0
# The decoded bytes a call's answers may hold together, unless the caller sets another bound.
MAX_ANSWER_BYTES = 32 * 1024 * 1024
# A parsed answer costs far more memory than its text (`{},` is 3 bytes of text and about 70 bytes
# as a Python object), so the byte bound alone lets a page parse to many times its size. The JSON
# elements an answer may hold are bounded too, one per this many bytes of the byte bound unless
# set apart: an answer of records passes up to the byte bound, one of bare `{},` is refused at
# about a third of it, before it is parsed.
BYTES_PER_ELEMENT = 8
# The characters of a platform's own error text kept in an error's message; the rest is left out, saying how much.
MAX_ERROR_DETAIL_CHARS = 2000


class TavoConnectorError(Exception):
    """A request to the connector platform failed (after its attempts, where retrying helps)."""

    def __init__(
        self, message: str, *, status_code: int | None = None, notes: str = "", secrets: Iterable[str] = ()
    ) -> None:
        # The message quotes the platform's own error text, which may hold a credential or a URL with a password:
        # it reaches logs, retry warnings and a tool's answer to the model, so it is masked once, here, `secrets`
        # (the credentials the client sends, which the platform may echo whatever their shape) by their value.
        # `notes` are this package's own words after it (what a cut left out): added after the masking, which
        # would hide them with a value it hides to its line's end. Written so that a log record's masking keeps
        # them too.
        super().__init__(followed_by(mask_text(without_secrets(message, secrets)), notes, own_line=True))
        self.status_code = status_code

    def noted(self, note: str) -> TavoConnectorError:
        """This error with the package's `note` after its text in brackets, the text not masked again."""
        error = TavoConnectorError("", status_code=self.status_code)
        error.args = (followed_by(str(self), f" ({note})", own_line=True),)
        return error

    def __reduce__(self) -> tuple[Any, ...]:
        # A copy or a pickled error (a process pool, a deep copy of a run's state) is rebuilt with its text as it
        # stands: `__init__` would mask it again, hiding the notes with a value hidden to its line's end.
        return (_rebuilt_error, (type(self), self.args, self.__dict__))


def _rebuilt_error(cls: type[TavoConnectorError], args: tuple[Any, ...], state: dict[str, Any]) -> TavoConnectorError:
    error = Exception.__new__(cls)
    error.args = args
    error.__dict__.update(state)
    return error


@dataclass(frozen=True)
class EndpointSpec:
    """One endpoint of an application, as the platform describes it."""

    name: str
    description: str = ""
    input_schema: dict[str, Any] = field(default_factory=lambda: {"type": "object", "properties": {}})


def check_base_url(api_base_url: Any) -> str:
    """Return the base URL when it is an absolute http(s) URL the HTTP client reads one way only; raise ValueError
    otherwise, naming it as `refused_base_url_as` does (masked, without its query or fragment; a text shaped as no
    address, such as a key pasted in its place, by its length alone). A password holding a raw "/", "?" or "#"
    would be sent as a piece of the path or port (and shown there), so such a URL is refused: those characters must
    be percent-encoded. A query or a fragment is refused too: the endpoints' paths go after the base URL."""
    if not isinstance(api_base_url, str) or not strip_blanks(api_base_url):
        raise ValueError("api_base_url must be a non-empty http(s) URL")
    url = strip_blanks(api_base_url)
    shown = refused_base_url_as(url)
    invalid = ValueError(f"api_base_url {shown!r} is not a valid URL")
    try:
        parts = urlsplit(url)
    except ValueError:  # its message may quote a piece of the password
        raise invalid from None
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ValueError(f"api_base_url must be an absolute http(s) URL, got {shown!r}")
    if blank := blank_in_host_or_port(url):
        # The HTTP client reads past a blank before the port, and fails each call late on one in the host.
        raise ValueError(f"api_base_url {shown!r} is {blank}")
    if has_unsendable_user_part(url, version_tags=False):
        raise ValueError(
            f"api_base_url {shown!r} holds a user part that reads two ways: percent-encode '/', '?', '#' and '@' "
            "in a password (%2F, %3F, %23, %40)"
        )
    if "?" in url or "#" in url:
        # The endpoints' paths are put after the base URL: behind a query they would be sent inside it.
        raise ValueError(
            f"api_base_url {shown!r} holds a query or a fragment ('?', '#'): give the platform's URL up to its path"
        )
    try:
        parsed = httpx.URL(url)
    except httpx.InvalidURL:
        if too_long := length_past_limit(url):
            raise ValueError(f"api_base_url {shown!r} is not a valid URL: {too_long}") from None
        raise invalid from None
    # The client takes these and fails each call late: as a connection error after its retries (no host), or with
    # an OverflowError hidden in an exception group (a port past the last one).
    if not parsed.host:
        raise ValueError(f"api_base_url {shown!r} is not a valid URL: it names no host after its scheme")
    if past := port_past_limit(parsed.port):
        raise ValueError(f"api_base_url {shown!r} is not a valid URL: {past}")
    return url


def split_user_part(api_base_url: str) -> tuple[str, httpx.BasicAuth | None]:
    """The base URL without its user part, and the user part as the Basic credentials the HTTP client would send
    for it (None: the URL has none). Sent as a header, the password never stands in a URL that a library logs
    ("HTTP Request: GET http://user:password@host/...") or quotes in an error."""
    parts = urlsplit(api_base_url)
    _, at, host = parts.netloc.rpartition("@")
    if not at:
        return api_base_url, None
    url = httpx.URL(api_base_url)
    # An empty user part ("http://@host") sends nothing, as the HTTP client's own reading does.
    auth = httpx.BasicAuth(url.username, url.password) if url.username or url.password else None
    return parts._replace(netloc=host).geturl(), auth


def check_api_key(api_key: Any) -> str:
    """Return the key when it can travel in a header; raise ValueError otherwise (never showing it)."""
    if not isinstance(api_key, str) or not api_key.strip():
        raise ValueError("api_key must be a non-empty text")
    # A key read from a file or the environment often keeps its line break: the HTTP layer
    # would refuse the header at every call, quoting the key in its error.
    if api_key != api_key.strip() or not all(" " <= char <= "~" for char in api_key):
        raise ValueError(
            "api_key must be printable ASCII without blanks or line breaks around it "
            f"({len(api_key)} characters given)"
        )
    return api_key


def check_seconds(value: Any, what: str, *, allow_none: bool, allow_zero: bool) -> Any:
    """Return `value` when it is a usable number of seconds; raise ValueError naming `what` otherwise."""
    if value is None and allow_none:
        return value
    usable = (
        not isinstance(value, bool)
        and isinstance(value, int | float)
        and math.isfinite(value)
        and (value > 0 or (allow_zero and value == 0))
    )
    if not usable:
        bound = "0 or more" if allow_zero else "more than 0"
        raise ValueError(f"{what} must be a number of seconds, {bound}, got {value!r}")
    return value


def check_attempts(max_attempts: Any) -> int:
    if isinstance(max_attempts, bool) or not isinstance(max_attempts, int) or max_attempts < 1:
        raise ValueError(f"max_attempts must be an integer of at least 1, got {max_attempts!r}")
    return max_attempts


def path_segment(value: Any, what: str) -> str:
    """Encode one path segment so that no caller text can reach another path of the platform."""
    if not isinstance(value, str) or value in ("", ".", ".."):
        raise ValueError(f"{what} must be a non-empty name, got {value!r}")
    return quote(value, safe="")


def execute_path(action: str, endpoint: str) -> str:
    return f"actions/{path_segment(action, 'action')}/{path_segment(endpoint, 'endpoint')}"


def endpoints_path(app_name: str) -> str:
    return f"{MODULES_PATH}/{path_segment(app_name, 'app_name')}/endpoints"


def auth_headers(api_key: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {api_key}", "Accept": "application/json"}


def retry_after_seconds(value: str | None) -> float | None:
    """The wait a Retry-After header asks for, in seconds or as a date; None when absent or unreadable."""
    if value is None:
        return None
    value = value.strip()
    # Digits of ASCII only: str.isdigit() also takes "²" or "٣", which float() refuses or misreads.
    if value.isascii() and value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:  # "-0000": a time in UTC
        when = when.replace(tzinfo=timezone.utc)
    return max((when - datetime.now(timezone.utc)).total_seconds(), 0.0)


def answer_error(status_code: int, body: Any, secrets: Iterable[str] = ()) -> TavoConnectorError:
    """The error of a failed answer: the platform's own "error" text when it sent one, cut to
    `MAX_ERROR_DETAIL_CHARS`, `secrets` (the credentials the request sent) hidden in it by their value.
    The message goes into the exception, every retry's warning and a tool's answer to the model: an error
    text as large as an answer may be would go whole into each."""
    detail = body.get("error") if isinstance(body, Mapping) else None
    if not (isinstance(detail, str) and detail):
        return TavoConnectorError(f"connector platform answered {status_code}", status_code=status_code)
    # Hidden before the cut, which could leave a secret's start standing alone.
    detail = without_secrets(detail, secrets)
    notes = ""
    if len(detail) > MAX_ERROR_DETAIL_CHARS:
        notes = f"... ({len(detail) - MAX_ERROR_DETAIL_CHARS} more characters left out)"
        detail = detail[:MAX_ERROR_DETAIL_CHARS]
    text = f"connector platform answered {status_code}: {detail}"
    return TavoConnectorError(text, status_code=status_code, notes=notes)


class AnswerBudget:
    """What the answers of one call may hold together: decoded bytes and JSON elements.

    A caller that gathers many answers (the pages of one listing) hands one budget to every
    request, so the whole call stays within one memory bound; a request without one gets a
    budget of its own.
    """

    def __init__(
        self,
        max_bytes: int = MAX_ANSWER_BYTES,
        max_elements: int | None = None,
        *,
        setting_names: tuple[str, str] = ("max_bytes", "max_elements"),
    ) -> None:
        # What the caller that sets the bounds calls them, for the texts that say how to raise them.
        self.setting_names = setting_names
        self.max_bytes = check_bound(max_bytes, setting_names[0])
        self.max_elements = (
            max(self.max_bytes // BYTES_PER_ELEMENT, 1)
            if max_elements is None
            else check_bound(max_elements, setting_names[1])
        )
        self.bytes_used = 0
        self.elements_used = 0

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(bytes {self.bytes_used} of {self.max_bytes}, "
            f"elements {self.elements_used} of {self.max_elements})"
        )

    def check_bytes(self, received: int, status_code: int) -> None:
        """Refuse an answer whose `received` decoded bytes so far pass what is left."""
        if self.bytes_used + received > self.max_bytes:
            raise TavoConnectorError(
                f"connector platform {self._answers('is', 'are')} larger than {self.max_bytes} bytes"
                f"{self._together()} (raise {self.setting_names[0]} to allow more)",
                status_code=status_code,
            )

    def charge_bytes(self, received: int) -> None:
        self.bytes_used += received

    def refuse_elements(self, status_code: int) -> TavoConnectorError:
        return TavoConnectorError(
            f"connector platform {self._answers('holds', 'hold')} more than {self.max_elements} JSON elements"
            f"{self._together()} (strings, objects, arrays and entries; raise {self.setting_names[1]} to allow more)",
            status_code=status_code,
        )

    def _shared(self) -> bool:
        return bool(self.bytes_used or self.elements_used)

    def _answers(self, one: str, several: str) -> str:
        return f"answers of this call {several}" if self._shared() else f"answer {one}"

    def _together(self) -> str:
        return " together" if self._shared() else ""


def check_bound(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{what} must be an integer of at least 1, got {value!r}")
    return value


def json_answer(content: bytes | bytearray, status_code: int, budget: AnswerBudget) -> Any:
    """The answer's JSON value, or None when it is not JSON; refuses one with too many elements.

    Elements are strings, objects, arrays and commas outside strings: never more than the
    strings, objects, arrays and entries the answer holds, and every Python object a parse
    makes is one of them or an entry. Bytes are counted first (at C speed, never too few); only
    an answer over what is left of the budget on that rough count is counted exactly, stopping
    past it. The budget is charged the count made.
    """
    left = budget.max_elements - budget.elements_used
    rough = rough_json_elements(content)
    try:
        if rough <= left:
            value = json.loads(content)
            budget.elements_used += rough
            return value
        # What json.loads does with bytes; the text is parsed once counted.
        text = content.decode(json.detect_encoding(content), "surrogatepass")
        count = json_elements_within(text, left)
        if count is None:
            raise budget.refuse_elements(status_code)
        value = json.loads(text)
        budget.elements_used += count
        return value
    except (ValueError, RecursionError):
        # ValueError: text that is not JSON, or not in a Unicode encoding;
        # RecursionError: nesting deeper than the JSON reader goes.
        return None


def parse_execute_body(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise TavoConnectorError("connector platform answer is not a JSON object")
    return body


def parse_modules_body(body: Any) -> list[str]:
    data = body.get("data") if isinstance(body, Mapping) else None
    if not isinstance(data, list) or not all(isinstance(name, str) for name in data):
        raise TavoConnectorError('connector platform module list must be {"data": [names]}')
    return list(data)


def parse_endpoints_body(body: Any) -> list[EndpointSpec]:
    data = body.get("data") if isinstance(body, Mapping) else None
    if not isinstance(data, list):
        raise TavoConnectorError('connector platform endpoint list must be {"data": [endpoints]}')
    specs = []
    for item in data:
        name = item.get("name") if isinstance(item, Mapping) else None
        if not isinstance(name, str) or not name:
            raise TavoConnectorError("connector platform endpoint without a name")
        description = item.get("description") or ""
        schema = item.get("input_schema") or {"type": "object", "properties": {}}
        if not isinstance(description, str) or not isinstance(schema, dict):
            raise TavoConnectorError(f"connector platform endpoint {name!r} is malformed")
        specs.append(EndpointSpec(name=name, description=description, input_schema=schema))
    return specs
