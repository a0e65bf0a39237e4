"""gzip and deflate undone a bounded piece at a time, fed the encoded body as it arrives.

A decompressor handed a whole received chunk expands it whole: 64 KiB of gzip can hold 64 MiB of text,
made before any size cap sees it. Here each piece made is at most `piece_bytes`, so a reader that counts
what it is given refuses such a body after one piece past its cap.
"""

from __future__ import annotations

import zlib
from collections.abc import Iterator

# Decoded bytes made at a time.
DECODED_PIECE_BYTES = 64 * 1024
# zlib's window bits per content coding decoded here (RFC 9110: "x-gzip" is "gzip").
ZLIB_CODINGS = {"gzip": zlib.MAX_WBITS | 16, "x-gzip": zlib.MAX_WBITS | 16, "deflate": zlib.MAX_WBITS}


class ZlibDecoder:
    """One gzip or deflate coding undone, in pieces of at most `piece_bytes`; `zlib.error` for a body that
    is not in it.

    `decode` takes the encoded body as it arrives, `flush` ends it. A gzip body may be several members one
    after another; "deflate" comes with its zlib wrapper or without (servers send both), which its first
    two bytes tell.
    """

    def __init__(self, coding: str, piece_bytes: int = DECODED_PIECE_BYTES) -> None:
        self._wbits = ZLIB_CODINGS[coding]
        self._piece_bytes = piece_bytes
        self._may_be_raw = coding == "deflate"
        self._head = b""
        self._decompressor = zlib.decompressobj(self._wbits)

    def decode(self, data: bytes) -> Iterator[bytes]:
        if self._may_be_raw and len(self._head) + len(data) < 2:
            self._head += data
            return
        data, self._head = self._head + data, b""
        while data:
            try:
                piece = self._decompressor.decompress(data, self._piece_bytes)
            except zlib.error:
                if not self._may_be_raw:
                    raise
                self._decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
                self._may_be_raw = False
                continue
            self._may_be_raw = False
            if piece:
                yield piece
            data = self._decompressor.unconsumed_tail
            if self._decompressor.eof and self._decompressor.unused_data.startswith(b"\x1f\x8b"):
                data = self._decompressor.unused_data
                self._decompressor = zlib.decompressobj(self._wbits)

    def flush(self) -> Iterator[bytes]:
        self._may_be_raw, head = False, self._head
        yield from self.decode(head)
        # What the last input left inside the decompressor: less than one deflate match (258 bytes).
        yield self._decompressor.flush()
