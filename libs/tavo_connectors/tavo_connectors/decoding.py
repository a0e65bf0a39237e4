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


class BodyDecodingError(httpx.DecodingError):
    """A body whose content encoding `coding` could not be undone, and why."""

    def __init__(self, coding: str, reason: str) -> None:
        super().__init__(f"answer body could not be decoded ({coding}): {reason}")
        self.coding = coding
        self.reason = reason


def decoding_failure(exc: httpx.DecodingError) -> str:
    """What follows "could not be decoded" in an error text: the encoding, where known, and why.

    A transport that hands the body whole has httpx decode it before this module sees it (and its zstd
    decoder fails behind another encoding, a sound body too); its error is named by the decoder's own
    error it was raised from (zstd's, zlib's), or says it in its own words.
    """
    if isinstance(exc, BodyDecodingError):
        return f" ({exc.coding}): {exc.reason}"
    cause = exc.__cause__
    if zstandard is not None and isinstance(cause, zstandard.ZstdError):
        return f" (zstd, by the HTTP client's own decoder): {exc}"
    if isinstance(cause, zlib.error):
        return f" (gzip or deflate, by the HTTP client's own decoder): {exc}"
    return f" (by the HTTP client's own decoder): {exc}"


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
        self._coding = coding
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
                raise BodyDecodingError(self._coding, str(exc)) from exc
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


class _ZstdFrames:
    """The frames of a zstd body followed through their headers as its bytes pass to the decoder, to tell
    whether the body ends between two frames: zstandard's reader takes a body cut inside a frame (or a
    frame header and nothing after) for its end, without an error.

    Only headers are read (a few bytes a block of up to 128 KiB); what they frame is counted past.
    """

    def __init__(self, source: Reader) -> None:
        self._source = source
        self._header = bytearray()  # the header being read, when it spans reads
        self._wanted = 4  # its length
        self._step = "magic"  # which header it is
        self._skip = 0  # the bytes to count past before it
        self._checksum = False  # the frame read ends with a checksum
        self._lost = False  # no frame where one begins: the decoder says what it is

    def read(self, size: int = -1, /) -> bytes:
        data = self._source.read(size)
        at = 0
        while at < len(data) and not self._lost:
            if self._skip:
                passed = min(self._skip, len(data) - at)
                self._skip -= passed
                at += passed
                continue
            taken = data[at : at + self._wanted - len(self._header)]
            self._header += taken
            at += len(taken)
            if len(self._header) == self._wanted:
                header = int.from_bytes(self._header, "little")
                self._header.clear()
                self._read_header(header)
        return data

    def _read_header(self, header: int) -> None:
        step = self._step
        if step == "magic" and header == 0xFD2FB528:
            self._expect(1, "descriptor")
        elif step == "magic" and header >> 4 == 0x184D2A5:  # a skippable frame: its size, then that many bytes
            self._expect(4, "skippable size")
        elif step == "magic":
            self._lost = True
        elif step == "descriptor":
            single_segment = bool(header & 0x20)
            self._checksum = bool(header & 0x04)
            content_size = (1 if single_segment else 0, 2, 4, 8)[header >> 6]
            self._expect((0 if single_segment else 1) + (0, 1, 2, 4)[header & 3] + content_size, "header")
        elif step == "skippable size":
            self._skip = header
            self._expect(4, "magic")
        elif step in ("header", "block"):
            if step == "block":
                block_type = (header >> 1) & 3
                self._skip = 1 if block_type == 1 else header >> 3  # RLE: one byte repeated
                if header & 1:  # the last block
                    self._expect(4, "checksum") if self._checksum else self._expect(4, "magic")
                    return
            self._expect(3, "block")
        else:  # the checksum
            self._expect(4, "magic")

    def _expect(self, length: int, step: str) -> None:
        self._wanted, self._step = length, step

    def ended_inside_a_frame(self) -> bool:
        return not self._lost and (self._step != "magic" or bool(self._header) or self._skip > 0)


class _ZstdReader:
    """zstd, every frame of the body; a body that ends inside a frame is refused."""

    def __init__(self, source: Reader) -> None:
        assert zstandard is not None
        self._frames = _ZstdFrames(source)
        decompressor = zstandard.ZstdDecompressor(max_window_size=MAX_ZSTD_WINDOW_BYTES)
        self._reader = decompressor.stream_reader(self._frames, RAW_READ_SIZE, read_across_frames=True)

    def read(self, size: int = -1, /) -> bytes:
        assert zstandard is not None
        try:
            data = self._reader.read(size if size > 0 else RAW_READ_SIZE)
        except zstandard.ZstdError as exc:
            if "too much memory" in str(exc):
                # The frame is sound, its declared window is over the bound.
                raise BodyDecodingError("zstd", f"its window is larger than {MAX_ZSTD_WINDOW_BYTES} bytes") from exc
            raise BodyDecodingError("zstd", str(exc)) from exc
        if not data and self._frames.ended_inside_a_frame():
            raise BodyDecodingError("zstd", "the body ends inside a frame")
        return data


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
