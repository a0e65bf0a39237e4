"""The largest message an MCP session reads from its server, on every transport.

Over stdio a message is a line; over HTTP it is a response body (a JSON answer) or one event of an event
stream (the SSE transport's stream, a streamable HTTP answer sent as events). A server that sends more ends
the session with `MessageTooLargeError` naming the limit, before the client holds the whole of it.

Over HTTP the limit counts decoded bytes. httpx would undo a body's gzip or deflate after this bound, a whole
received chunk at once (64 KiB of gzip can hold 64 MiB of text), so the session decodes bodies itself, a
bounded piece at a time, and counts each piece as it comes; httpx is handed the body as decoded.
"""

import zlib
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from typing import NoReturn

import httpx
from qorv_core.utils.zlib_decoding import ZLIB_CODINGS, ZlibDecoder

# The largest message a server may send: a tool's answer with the content a model can be handed, and more.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024

# Asked of servers: the codings decoded here. httpx would ask for br and zstd too when their modules are
# installed, and decode them unbounded; a server that sends one anyway is refused naming it.
ACCEPT_ENCODING = "gzip, deflate"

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


def _undecodable(error: zlib.error) -> httpx.DecodingError:
    return httpx.DecodingError(f"MCP server sent a body that could not be decoded: {error}")


def _decoded(chunk: bytes, decoders: list[ZlibDecoder]) -> Iterator[bytes]:
    """`chunk` through each coding in turn (the last applied first), one bounded piece at a time."""
    if not decoders:
        yield chunk
        return
    first, rest = decoders[0], decoders[1:]
    for piece in first.decode(chunk):
        yield from _decoded(piece, rest)


def _flushed(decoders: list[ZlibDecoder]) -> Iterator[bytes]:
    for at, decoder in enumerate(decoders):
        for piece in decoder.flush():
            yield from _decoded(piece, decoders[at + 1 :])


class _BoundedStream(httpx.AsyncByteStream):
    """A response body, decoded, that fails once one message in it passes `max_bytes`, telling `on_unread` first.

    For an event stream a message is an event (the bytes since the last blank line); otherwise the whole body.
    `codings` are the body's content codings in the order applied; one not decoded here fails the body.
    """

    def __init__(
        self,
        stream: httpx.AsyncByteStream,
        *,
        events: bool,
        codings: list[str],
        max_bytes: int,
        on_unread: Callable[[Exception], None],
    ) -> None:
        self._stream = stream
        self._events = events
        self._codings = codings
        self._max_bytes = max_bytes
        self._on_unread = on_unread

    async def __aiter__(self) -> AsyncIterator[bytes]:
        held = 0  # bytes of the message under way
        last = b""  # the byte before this chunk: a blank line may span two chunks
        try:
            decoders = self._decoders()
            async for body_chunk in self._stream:
                for chunk in _decoded(body_chunk, decoders):
                    held, last = self._counted(chunk, held, last)
                    yield chunk
            for chunk in _flushed(decoders):
                held, last = self._counted(chunk, held, last)
                yield chunk
        except zlib.error as error:
            self._fail(_undecodable(error))
        except httpx.DecodingError as error:
            self._fail(error)

    def _decoders(self) -> list[ZlibDecoder]:
        unknown = [coding for coding in self._codings if coding not in ZLIB_CODINGS]
        if unknown:
            raise httpx.DecodingError(f"MCP server sent a body in the {unknown[0]!r} coding, not {ACCEPT_ENCODING}")
        return [ZlibDecoder(coding) for coding in reversed(self._codings)]

    def _counted(self, chunk: bytes, held: int, last: bytes) -> tuple[int, bytes]:
        """The bytes of the message under way, and the last byte, after `chunk`; past the limit the body fails."""
        if not chunk:
            return held, last
        ends = _event_ends(last + chunk) if self._events else None
        if ends is None:
            held += len(chunk)
        else:
            # The event under way ends in this chunk, and a new one may begin. An event wholly inside one
            # chunk is no larger than the chunk, which the connection's reads and the decoders keep small (64 KiB).
            first, after_last = ends[0] - len(last), ends[1] - len(last)
            self._check(held + first)
            held = len(chunk) - after_last
        self._check(held)
        return held, chunk[-1:]

    def _check(self, size: int) -> None:
        if size > self._max_bytes:
            self._fail(MessageTooLargeError(self._max_bytes))

    def _fail(self, error: Exception) -> NoReturn:
        self._on_unread(error)
        raise error

    async def aclose(self) -> None:
        await self._stream.aclose()


def bounding_hook(on_unread: Callable[[Exception], None]) -> Callable[[httpx.Response], Awaitable[None]]:
    """An httpx response hook decoding each response itself and bounding each message to `MAX_MESSAGE_BYTES`.

    `on_unread` is told of a message past the bound, or a body that cannot be decoded, before the reader
    raises it: the MCP transports swallow or log their readers' failures, and the session then names what
    ended it.
    """

    async def bound(response: httpx.Response) -> None:
        events = response.headers.get("content-type", "").lower().startswith("text/event-stream")
        codings = [coding.strip().lower() for coding in response.headers.get("content-encoding", "").split(",")]
        codings = [coding for coding in codings if coding not in ("", "identity")]
        stream = response.stream
        assert isinstance(stream, httpx.AsyncByteStream)  # an async client's response
        response.stream = _BoundedStream(
            stream, events=events, codings=codings, max_bytes=MAX_MESSAGE_BYTES, on_unread=on_unread
        )
        # The body is handed on decoded: httpx must not decode it again, nor take its length for the decoded one.
        for name in ("content-encoding", "content-length"):
            if name in response.headers:
                del response.headers[name]

    return bound
