import gzip
import zlib

import pytest

from qorv_core.utils.zlib_decoding import ZlibDecoder

TEXT = b"".join(b"line %d of the answer\n" % index for index in range(20_000))


def raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


BODIES = {
    "gzip": ("gzip", gzip.compress(TEXT)),
    "x-gzip": ("x-gzip", gzip.compress(TEXT)),
    "gzip of two members": ("gzip", gzip.compress(TEXT[:1000]) + gzip.compress(TEXT[1000:])),
    "deflate with its zlib wrapper": ("deflate", zlib.compress(TEXT)),
    "deflate without it": ("deflate", raw_deflate(TEXT)),
}


def decoded(decoder: ZlibDecoder, body: bytes, chunk: int) -> list[bytes]:
    pieces = [piece for at in range(0, len(body), chunk) for piece in decoder.decode(body[at : at + chunk])]
    return pieces + list(decoder.flush())


@pytest.mark.parametrize("chunk", [1, 7, 64 * 1024], ids=lambda chunk: f"fed {chunk} at a time")
@pytest.mark.parametrize("body", BODIES, ids=list(BODIES))
def test_a_body_is_decoded_whole_in_bounded_pieces(body, chunk):
    coding, encoded = BODIES[body]
    pieces = decoded(ZlibDecoder(coding, piece_bytes=4096), encoded, chunk)
    assert b"".join(pieces) == TEXT
    assert max(len(piece) for piece in pieces) <= 4096


@pytest.mark.parametrize("coding", ["gzip", "deflate"])
def test_a_body_not_in_its_coding_is_refused(coding):
    with pytest.raises(zlib.error):
        decoded(ZlibDecoder(coding), b"this is not compressed at all", 64)
