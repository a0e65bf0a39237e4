"""Fetches every page of a connector-platform endpoint in one call."""

import logging
from collections.abc import Callable, Mapping
from typing import Any, Optional

from tavo_connectors.connector import TavoConnector
from tavo_connectors.wire import MAX_ANSWER_BYTES, AnswerBudget

MAX_ATTEMPTS = 3
# Pages that one `execute_endpoint` call fetches at most; a platform reporting more fails the call.
MAX_PAGES = 100

logger = logging.getLogger(__name__)


def _page_items(data: Any) -> list[Any]:
    """The items one page adds to the gathered list; a single object counts as one item."""
    if not data:
        return []
    if isinstance(data, (Mapping, str, bytes)):
        return [data]
    return list(data)


class PageLimitError(RuntimeError):
    """The platform reported more pages than one call fetches."""


class TAVOConnector:
    """Wraps the platform SDK's client: follows pagination and never raises for a failed fetch."""

    tavo: TavoConnector

    def __init__(
        self,
        api_base_url: str,
        api_key: Optional[str],
        max_pages: int = MAX_PAGES,
        max_bytes: int = MAX_ANSWER_BYTES,
        max_elements: Optional[int] = None,
    ) -> None:
        """`max_bytes` and `max_elements` bound all pages of one call together (decoded bytes and
        JSON elements; the elements default to a share of the bytes): what one call may hold."""
        if not api_base_url or not api_key:
            raise ValueError("TAVO_API_BASE_URL and TAVO_API_KEY must be provided")
        if isinstance(max_pages, bool) or not isinstance(max_pages, int) or max_pages < 1:
            raise ValueError(f"max_pages must be an integer of at least 1, got {max_pages!r}")
        self.max_pages = max_pages
        self._call_bounds = (max_bytes, max_elements)
        AnswerBudget(*self._call_bounds)  # refuses unusable bounds now, not at the first call
        self.tavo = TavoConnector(api_base_url=api_base_url, api_key=api_key)

    def execute_endpoint(
        self,
        action: str,
        endpoint: str,
        input_: dict[str, Any],
        max_attempts: int = MAX_ATTEMPTS,
        forwards_cursor: bool = True,
    ) -> dict[str, Any]:
        """Run `endpoint` of `action` and return {"0", "data", "meta"}, or that plus "error"."""
        logger.info(f"Executing endpoint: {endpoint}")
        try:
            if forwards_cursor:
                response, all_data = self._fetch_with_cursor_pagination(action, endpoint, input_, max_attempts)
            else:
                response, all_data = self._fetch_with_page_pagination(action, endpoint, input_, max_attempts)
            return self._format_response(response, all_data)
        except Exception as error:
            logger.error(f"Error fetching data from {endpoint}: {error}")
            return {"0": {}, "data": [], "meta": {}, "error": str(error)}

    def _fetch_with_cursor_pagination(
        self, action: str, endpoint: str, input_: dict[str, Any], max_attempts: int
    ) -> tuple[dict[str, Any], list[Any]]:
        sent_cursors = [input_["cursor"]] if "cursor" in input_ else []

        def next_input(current_input: dict[str, Any], meta: Mapping[str, Any]) -> dict[str, Any] | None:
            if "forwards_cursor" not in meta:
                return None
            # The same cursor again would fetch a page already gathered: the platform has no more.
            cursor = meta["forwards_cursor"]
            if not cursor or cursor in sent_cursors:
                logger.warning(f"Stopping pagination of {endpoint}: the platform sent no new cursor")
                return None
            sent_cursors.append(cursor)
            return {**current_input, "cursor": cursor}

        return self._fetch_pages(action, endpoint, input_, max_attempts, next_input)

    def _fetch_with_page_pagination(
        self, action: str, endpoint: str, input_: dict[str, Any], max_attempts: int
    ) -> tuple[dict[str, Any], list[Any]]:
        page = input_.get("page", 1)

        def next_input(current_input: dict[str, Any], meta: Mapping[str, Any]) -> dict[str, Any]:
            nonlocal page
            page += 1
            return {**current_input, "page": page}

        return self._fetch_pages(action, endpoint, input_, max_attempts, next_input)

    def _fetch_pages(
        self,
        action: str,
        endpoint: str,
        input_: dict[str, Any],
        max_attempts: int,
        next_input: Callable[[dict[str, Any], Mapping[str, Any]], dict[str, Any] | None],
    ) -> tuple[dict[str, Any], list[Any]]:
        """Request page after page while the platform reports another; return the last answer and all items.

        Pages may hold the same items (a listing that changed between requests): only a repeated
        cursor says the platform has no more. All pages share one answer budget, so the call's
        memory is bounded however many pages it takes, and a platform that reports more pages
        than the limit fails the call rather than handing back part of the listing as all of it.
        """
        budget = AnswerBudget(*self._call_bounds)
        all_data: list[Any] = []
        current_input = input_
        pages = 0
        while True:
            response = self.tavo.execute(
                action, endpoint, max_attempts=max_attempts, input_=current_input, budget=budget
            )[0]
            pages += 1
            data = response.get("data")
            if not data:
                break
            all_data.extend(_page_items(data))
            meta = response.get("meta") or {}
            if not meta or not meta.get("has_next"):
                break
            following = next_input(current_input, meta)
            if following is None:
                break
            if pages >= self.max_pages:
                raise PageLimitError(
                    f"{endpoint} has more than {self.max_pages} page{'' if self.max_pages == 1 else 's'}, "
                    "the most one call fetches "
                    "(raise max_pages to fetch more)"
                )
            current_input = following
        return response, all_data

    def _format_response(self, response: dict[str, Any], all_data: list[Any]) -> dict[str, Any]:
        meta = response.get("meta") or {}
        first = response.get("0", {})
        # Items beyond the last page's own come from earlier pages: keep them even when the
        # last page carries no pagination information.
        several_pages = len(all_data) > len(_page_items(response.get("data")))
        if not meta and not several_pages:
            return {"0": first, "data": response.get("data", {}), "meta": response.get("meta", {})}
        return {
            "0": first,
            "data": all_data if all_data else response.get("data", []),
            "meta": response.get("meta", {}),
        }
