"""Reads an answer body decoded, a bounded number of bytes at a time, whatever its content encoding.

httpx decodes each received chunk whole: a few KiB of gzip or zstd can expand to hundreds of MiB
before the caller sees the first byte, so a size cap checked on its output bounds nothing. Here
each decoder is pulled for at most `size` bytes; the compressed input waits until asked for.
"""

from __future__ import annotations

import zlib
from collections.abc import Callable, Iterator
from typing import Protocol

import httpx
from qorv_core.utils.zlib_decoding import ZlibDecoder

try:
    import zstandard
except ImportError:  # pragma: no cover - an optional dependency of httpx
    zstandard = None  # type: ignore[assignment]

# Raw bytes handed to a decoder at a time.
RAW_READ_SIZE = 64 * 1024
# The largest zstd window accepted: the decoder holds a window's worth of memory, and a frame may
# declare up to 128 MiB of it. 8 MiB is what HTTP asks of zstd senders (RFC 9659).
MAX_ZSTD_WINDOW_BYTES = 8 * 1024 * 1024


class Reader(Protocol):
    def read(self, size: int = -1, /) -> bytes:
        """At most `size` bytes (a chunk of the reader's choosing when negative); b"" at the end of the body."""
        ...


class _RawReader:
    """The body as received, through the file-like `read` that the decoders pull from."""

    def __init__(self, chunks: Iterator[bytes]) -> None:
        self._chunks = chunks
        self._buffer = b""

    def read(self, size: int = -1, /) -> bytes:
        while not self._buffer:
            chunk = next(self._chunks, None)
            if chunk is None:
                return b""
            self._buffer = chunk
        if size < 0:
            size = len(self._buffer)
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        return data


class _ZlibReader:
    """gzip or deflate (with or without its zlib wrapper), pulled from `source` as pieces are asked for."""

    def __init__(self, source: Reader, coding: str) -> None:
        self._source = source
        self._decoder = ZlibDecoder(coding, RAW_READ_SIZE)
        self._pieces: Iterator[bytes] = iter(())
        self._piece = b""
        self._ended = False

    def read(self, size: int = -1, /) -> bytes:
        size = size if size > 0 else RAW_READ_SIZE
        while not self._piece:
            try:
                piece = next(self._pieces, None)
            except zlib.error as exc:
                raise httpx.DecodingError(f"answer body could not be decoded: {exc}") from exc
            if piece is not None:
                self._piece = piece
            elif self._ended:
                return b""
            elif data := self._source.read(RAW_READ_SIZE):
                self._pieces = self._decoder.decode(data)
            else:
                self._ended = True
                self._pieces = self._decoder.flush()
        data, self._piece = self._piece[:size], self._piece[size:]
        return data


class _ZstdReader:
    """zstd, every frame of the body."""

    def __init__(self, source: Reader) -> None:
        assert zstandard is not None
        decompressor = zstandard.ZstdDecompressor(max_window_size=MAX_ZSTD_WINDOW_BYTES)
        self._reader = decompressor.stream_reader(source, RAW_READ_SIZE, read_across_frames=True)

    def read(self, size: int = -1, /) -> bytes:
        assert zstandard is not None
        try:
            return self._reader.read(size if size > 0 else RAW_READ_SIZE)
        except zstandard.ZstdError as exc:
            if "too much memory" in str(exc):
                # The frame is sound, its declared window is over the bound.
                raise httpx.DecodingError(
                    f"answer body could not be decoded: its zstd window is larger than {MAX_ZSTD_WINDOW_BYTES} bytes"
                ) from exc
            raise httpx.DecodingError(f"answer body could not be decoded: {exc}") from exc


DECODERS: dict[str, Callable[[Reader], Reader]] = {
    "gzip": lambda source: _ZlibReader(source, "gzip"),
    "deflate": lambda source: _ZlibReader(source, "deflate"),
}
if zstandard is not None:
    DECODERS["zstd"] = _ZstdReader

# Asked of the server; any other encoding it sends anyway is read as it came (as httpx does with
# encodings it does not know), so its size is bounded too.
ACCEPT_ENCODING = ", ".join(DECODERS)
DECODERS["x-gzip"] = DECODERS["gzip"]  # an old name of gzip (RFC 9110), decoded but not asked for


def decoded_reader(response: httpx.Response) -> Reader:
    """A reader of the response body with its content encodings undone, last applied first."""
    encodings = [name.strip().lower() for name in response.headers.get("content-encoding", "").split(",")]
    if response.is_stream_consumed:
        # A transport that answers with a ready body: httpx decoded it whole already, but reads only the
        # first member of a gzip body of several. Its encoded bytes, still at hand, are decoded here.
        encoded = _ready_encoded_body(response) if any(name in DECODERS for name in encodings) else None
        if encoded is None:
            return _RawReader(iter([response.content]))
        reader: Reader = _RawReader(iter([encoded]))
    else:
        reader = _RawReader(response.iter_raw())
    for name in reversed(encodings):
        if name in DECODERS:
            reader = DECODERS[name](reader)
    return reader


def _ready_encoded_body(response: httpx.Response) -> bytes | None:
    """The encoded bytes of a body read whole already, when its stream hands them again (a ready body's
    does); None otherwise."""
    try:
        encoded = b"".join(response.stream)  # type: ignore[arg-type]
    except (httpx.StreamError, TypeError, RuntimeError):
        return None
    return encoded if encoded or not response.content else None
