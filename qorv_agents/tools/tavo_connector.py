"""Fetches every page of a connector-platform endpoint in one call."""

import logging
from collections.abc import Mapping
from typing import Any, Optional

from tavo_connectors.connector import TavoConnector

MAX_ATTEMPTS = 3

logger = logging.getLogger(__name__)


def _page_items(data: Any) -> list[Any]:
    """The items one page adds to the gathered list; a single object counts as one item."""
    if not data:
        return []
    if isinstance(data, (Mapping, str, bytes)):
        return [data]
    return list(data)


class TAVOConnector:
    """Wraps the platform SDK's client: follows pagination and never raises for a failed fetch."""

    tavo: TavoConnector

    def __init__(self, api_base_url: str, api_key: Optional[str]) -> None:
        if not api_base_url or not api_key:
            raise ValueError("TAVO_API_BASE_URL and TAVO_API_KEY must be provided")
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
        all_data: list[Any] = []
        current_input = input_
        sent_cursors = [input_["cursor"]] if "cursor" in input_ else []
        while True:
            response = self.tavo.execute(action, endpoint, max_attempts=max_attempts, input_=current_input)[0]
            data = response.get("data")
            if not data:
                break
            all_data.extend(_page_items(data))
            meta = response.get("meta") or {}
            if not meta or not meta.get("has_next") or "forwards_cursor" not in meta:
                break
            cursor = meta["forwards_cursor"]
            # A platform that reports more pages without a new cursor would be asked forever.
            if not cursor or cursor in sent_cursors:
                logger.warning(f"Stopping pagination of {endpoint}: the platform sent no new cursor")
                break
            sent_cursors.append(cursor)
            current_input = {**current_input, "cursor": cursor}
        return response, all_data

    def _fetch_with_page_pagination(
        self, action: str, endpoint: str, input_: dict[str, Any], max_attempts: int
    ) -> tuple[dict[str, Any], list[Any]]:
        all_data: list[Any] = []
        page = input_.get("page", 1)
        current_input = input_
        while True:
            response = self.tavo.execute(action, endpoint, max_attempts=max_attempts, input_=current_input)[0]
            data = response.get("data")
            if not data:
                break
            all_data.extend(_page_items(data))
            meta = response.get("meta") or {}
            if not meta or not meta.get("has_next"):
                break
            page += 1
            current_input = {**current_input, "page": page}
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
