"""Blocking HTTP client of the connector platform."""

from __future__ import annotations

import logging
import time
from collections.abc import Mapping
from typing import Any

import httpx
from qorv_core.text_masking import mask_base_url, user_part_credentials

from tavo_connectors.decoding import ACCEPT_ENCODING, decoded_reader, decoding_failure
from tavo_connectors.wire import (
    ACTION_RETRYABLE_STATUSES,
    MAX_ANSWER_BYTES,
    MAX_RETRY_AFTER,
    MODULES_PATH,
    RETRYABLE_STATUSES,
    AnswerBudget,
    EndpointSpec,
    TavoConnectorError,
    auth_headers,
    check_api_key,
    check_attempts,
    check_base_url,
    check_seconds,
    endpoints_path,
    split_user_part,
    answer_error,
    execute_path,
    json_answer,
    parse_endpoints_body,
    parse_execute_body,
    parse_modules_body,
    retry_after_seconds,
)

logger = logging.getLogger(__name__)

DEFAULT_MAX_ATTEMPTS = 3
DEFAULT_TIMEOUT = 30.0
DEFAULT_RETRY_DELAY = 0.5
# Transport failures that happen before the request leaves: safe to send an action again.
REQUEST_NOT_SENT_ERRORS = (httpx.ConnectError, httpx.ConnectTimeout, httpx.PoolTimeout)
ACTION_MAY_HAVE_RUN = "not tried again: the platform may have run the action"
# Decoded bytes read at a time: the most an answer's bytes exceed the cap before it is refused.
ANSWER_READ_SIZE = 64 * 1024


class TavoConnector:
    """Runs endpoints of the connector platform's applications.

    Every call opens its own HTTP client and closes it before returning, so an instance
    holds nothing that needs closing. `transport` is the seam for tests.
    """

    def __init__(
        self,
        api_base_url: str,
        api_key: str,
        *,
        timeout: float | None = DEFAULT_TIMEOUT,
        retry_delay: float = DEFAULT_RETRY_DELAY,
        transport: httpx.BaseTransport | None = None,
        max_answer_bytes: int = MAX_ANSWER_BYTES,
        max_answer_elements: int | None = None,
    ) -> None:
        self.api_base_url = check_base_url(api_base_url)
        self._base_url, self._user_auth = split_user_part(self.api_base_url)
        # Checked now, used for each request that brings no budget of its own.
        self._answer_bounds = (max_answer_bytes, max_answer_elements)
        self._new_budget()
        self._api_key = check_api_key(api_key)
        # What the platform's words (an error it answers, a transport's failure) are masked of by value, whatever
        # its shape: the key, and the base URL's password (with none, its user part) as written and decoded and the
        # Basic credentials sent for its user part (the token and the "user:password" it decodes to).
        self._secrets = (self._api_key, *user_part_credentials(self.api_base_url))
        self._timeout = check_seconds(timeout, "timeout", allow_none=True, allow_zero=False)
        self._retry_delay = check_seconds(retry_delay, "retry_delay", allow_none=False, allow_zero=True)
        self._transport = transport

    def __repr__(self) -> str:
        # Never show the key, nor the base URL's password.
        return f"{type(self).__name__}(api_base_url={mask_base_url(self.api_base_url)!r})"

    def execute(
        self,
        action: str,
        endpoint: str,
        *,
        max_attempts: int = DEFAULT_MAX_ATTEMPTS,
        input_: Mapping[str, Any] | None = None,
        budget: AnswerBudget | None = None,
    ) -> tuple[dict[str, Any], int]:
        """Run one endpoint with `input_`; return the platform's answer and the HTTP status.

        `budget` is what the answer may hold, shared with the caller's other answers (the pages
        of one listing); without it the answer gets the client's own bounds.
        """
        if input_ is not None and not isinstance(input_, Mapping):
            raise ValueError(f"input_ must be a mapping, got {type(input_).__name__}")
        path = execute_path(action, endpoint)
        body, status = self._request(
            "POST", path, json=dict(input_ or {}), max_attempts=max_attempts, budget=budget
        )
        return parse_execute_body(body), status

    def get_available_modules(self, *, max_attempts: int = DEFAULT_MAX_ATTEMPTS) -> list[str]:
        """The names of the applications that the platform offers."""
        body, _ = self._request("GET", MODULES_PATH, max_attempts=max_attempts)
        return parse_modules_body(body)

    def list_endpoints(self, app_name: str, *, max_attempts: int = DEFAULT_MAX_ATTEMPTS) -> list[EndpointSpec]:
        """The endpoints of one application, with their input schemas."""
        body, _ = self._request("GET", endpoints_path(app_name), max_attempts=max_attempts)
        return parse_endpoints_body(body)

    def _new_budget(self) -> AnswerBudget:
        return AnswerBudget(*self._answer_bounds, setting_names=("max_answer_bytes", "max_answer_elements"))

    def _client(self) -> httpx.Client:
        # A user part in the base URL goes as a Basic Authorization header, in place of the key's header as the
        # HTTP client would send it, but out of every URL it logs.
        return httpx.Client(
            base_url=self._base_url,
            auth=self._user_auth,
            headers={**auth_headers(self._api_key), "Accept-Encoding": ACCEPT_ENCODING},
            timeout=self._timeout,
            transport=self._transport,
        )

    def _request(
        self, method: str, path: str, *, max_attempts: int, json: Any = None, budget: AnswerBudget | None = None
    ) -> tuple[Any, int]:
        check_attempts(max_attempts)
        if budget is None:
            budget = self._new_budget()
        # An action (a message sent, an issue opened) is sent again only where the platform surely
        # did not run it: running it twice could do it twice.
        is_read = method == "GET"
        retryable_statuses = RETRYABLE_STATUSES if is_read else ACTION_RETRYABLE_STATUSES
        last_error: TavoConnectorError | None = None
        with self._client() as client:
            for attempt in range(1, max_attempts + 1):
                asked: float | None = None  # the pause the platform asked for
                try:
                    response, content = self._exchange(client, method, path, json, budget)
                except httpx.TransportError as exc:
                    last_error = TavoConnectorError(
                        f"connector platform unreachable: {type(exc).__name__}: {exc}", secrets=self._secrets
                    )
                    if not is_read and not isinstance(exc, REQUEST_NOT_SENT_ERRORS):
                        raise last_error.noted(ACTION_MAY_HAVE_RUN) from exc
                except httpx.DecodingError as exc:
                    # The body came whole but its content encoding is broken: a retry gets the same.
                    raise TavoConnectorError(
                        f"connector platform answer could not be decoded{decoding_failure(exc)}", secrets=self._secrets
                    ) from exc
                else:
                    # An error answer is read and dropped: it is held to the bounds alone, not charged.
                    body = json_answer(
                        content, response.status_code, budget if response.is_success else self._new_budget()
                    )
                    if response.is_success:
                        if body is None:
                            raise TavoConnectorError(
                                "connector platform answer is not JSON", status_code=response.status_code
                            )
                        budget.charge_bytes(len(content))
                        return body, response.status_code
                    status = response.status_code
                    error = answer_error(status, body, self._secrets)
                    if status not in retryable_statuses:
                        if not is_read and status in RETRYABLE_STATUSES:
                            raise error.noted(ACTION_MAY_HAVE_RUN)
                        raise error
                    last_error = error
                    asked = retry_after_seconds(response.headers.get("retry-after"))
                if attempt < max_attempts:
                    if asked is not None and asked > MAX_RETRY_AFTER:
                        raise last_error.noted(
                            f"the platform asked to wait {asked:.0f} s before trying again, longer "
                            f"than the {MAX_RETRY_AFTER:g} s this client waits"
                        )
                    pause = max(self._retry_delay * attempt, asked or 0.0)
                    logger.warning(
                        "%s %s failed (attempt %d / %d): %s; trying again in %.1f s",
                        method, path, attempt, max_attempts, last_error, pause,
                    )
                    if pause > 0:
                        time.sleep(pause)
        assert last_error is not None
        raise last_error

    def _exchange(
        self, client: httpx.Client, method: str, path: str, json: Any, budget: AnswerBudget
    ) -> tuple[httpx.Response, bytearray]:
        """Send one request and read its whole answer, within `timeout` and the bytes `budget` has left.

        The client's own time-out bounds each read only: a platform that trickles its answer
        would otherwise hold the caller for as long as it likes. The size cap counts decoded
        bytes as they come, so a small compressed answer that expands without end is refused
        once it passes the cap, not after it has been expanded whole.
        """
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        with client.stream(method, path, json=json) as response:
            reader = decoded_reader(response)
            bound = budget if response.is_success else self._new_budget()
            content = bytearray()
            while chunk := reader.read(ANSWER_READ_SIZE):
                content += chunk
                bound.check_bytes(len(content), response.status_code)
                if deadline is not None and time.monotonic() > deadline:
                    raise httpx.ReadTimeout(
                        f"answer not complete after {self._timeout} s", request=response.request
                    )
        return response, content

