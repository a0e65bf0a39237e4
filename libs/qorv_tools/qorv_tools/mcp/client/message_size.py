"""The largest message an MCP session reads from its server, on every transport.

Over stdio a message is a line; over HTTP it is a response body (a JSON answer) or one event of an event
stream (the SSE transport's stream, a streamable HTTP answer sent as events). A server that sends more ends
the session with `MessageTooLargeError` naming the limit, before the client holds the whole of it.
"""

from collections.abc import AsyncIterator, Awaitable, Callable

import httpx

# The largest message a server may send: a tool's answer with the content a model can be handed, and more.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024

# Two line ends in a row (LF LF, CR CR, or LF then CR or CR LF): a blank line, which ends an event.
_EVENT_ENDS = (b"\n\n", b"\r\r", b"\n\r")


class MessageTooLargeError(Exception):
    """A server sent a message larger than a session reads."""

    def __init__(self, max_bytes: int) -> None:
        super().__init__(f"MCP server sent a message of more than {max_bytes} bytes, the most a session reads")


def _event_ends(data: bytes) -> tuple[int, int] | None:
    """Where the first blank line in `data` starts, and where what follows the last one starts; None without one."""
    firsts = [at for at in (data.find(end) for end in _EVENT_ENDS) if at >= 0]
    if not firsts:
        return None
    return min(firsts), max(data.rfind(end) for end in _EVENT_ENDS) + 2


class _BoundedStream(httpx.AsyncByteStream):
    """A response body that fails once one message in it passes `max_bytes`, telling `on_too_large` first.

    For an event stream a message is an event (the bytes since the last blank line); otherwise the whole body.
    """

    def __init__(
        self,
        stream: httpx.AsyncByteStream,
        *,
        events: bool,
        max_bytes: int,
        on_too_large: Callable[[MessageTooLargeError], None],
    ) -> None:
        self._stream = stream
        self._events = events
        self._max_bytes = max_bytes
        self._on_too_large = on_too_large

    async def __aiter__(self) -> AsyncIterator[bytes]:
        held = 0  # bytes of the message under way
        last = b""  # the byte before this chunk: a blank line may span two chunks
        async for chunk in self._stream:
            if not chunk:
                continue
            ends = _event_ends(last + chunk) if self._events else None
            if ends is None:
                held += len(chunk)
            else:
                # The event under way ends in this chunk, and a new one may begin. An event wholly inside one
                # chunk is no larger than the chunk, which the connection's reads keep small (64 KiB).
                first, after_last = ends[0] - len(last), ends[1] - len(last)
                self._check(held + first)
                held = len(chunk) - after_last
            self._check(held)
            last = chunk[-1:]
            yield chunk

    def _check(self, size: int) -> None:
        if size > self._max_bytes:
            error = MessageTooLargeError(self._max_bytes)
            self._on_too_large(error)
            raise error

    async def aclose(self) -> None:
        await self._stream.aclose()


def bounding_hook(on_too_large: Callable[[MessageTooLargeError], None]) -> Callable[[httpx.Response], Awaitable[None]]:
    """An httpx response hook bounding each message of each response to `MAX_MESSAGE_BYTES`.

    `on_too_large` is told of a message past the bound before the reader raises it: the MCP transports
    swallow or log their readers' failures, and the session then names what ended it.
    """

    async def bound(response: httpx.Response) -> None:
        events = response.headers.get("content-type", "").lower().startswith("text/event-stream")
        stream = response.stream
        assert isinstance(stream, httpx.AsyncByteStream)  # an async client's response
        response.stream = _BoundedStream(stream, events=events, max_bytes=MAX_MESSAGE_BYTES, on_too_large=on_too_large)

    return bound
