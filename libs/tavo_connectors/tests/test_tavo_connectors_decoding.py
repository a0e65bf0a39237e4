"""Compressed answers: decoded whatever their encoding, and the size cap holds on decoded bytes as they come."""

import gzip
import json
import subprocess
import sys
import zlib

import httpx
import pytest
import zstandard

from tavo_connectors import TavoConnector, TavoConnectorError

KEY = "sk-secret-123"
BODY = json.dumps({"data": ["github", "twitter"] * 50}).encode()


def _raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def _two_zstd_frames(data: bytes) -> bytes:
    middle = len(data) // 2
    return zstandard.ZstdCompressor().compress(data[:middle]) + zstandard.ZstdCompressor().compress(data[middle:])


def _serve(loopback_platform, encoding, body):
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        if encoding:
            handler.send_header("Content-Encoding", encoding)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        try:
            handler.wfile.write(body)
        except OSError:
            pass  # the client stopped reading: what a refused answer does

    return loopback_platform(answer)


@pytest.mark.parametrize(
    ("encoding", "body"),
    [
        (None, BODY),
        ("gzip", gzip.compress(BODY)),
        ("gzip", gzip.compress(BODY[:100]) + gzip.compress(BODY[100:])),
        ("x-gzip", gzip.compress(BODY)),
        ("deflate", zlib.compress(BODY)),
        ("deflate", _raw_deflate(BODY)),
        ("zstd", _two_zstd_frames(BODY)),
        # Listed in the order applied: zstd first, then gzip.
        ("zstd, GZIP", gzip.compress(zstandard.ZstdCompressor().compress(BODY))),
        # An encoding nobody asked for is read as it came, as httpx does.
        ("x-unknown", BODY),
    ],
    ids=["identity", "gzip", "gzip-two-members", "x-gzip", "deflate-zlib", "deflate-raw", "zstd-frames", "zstd-then-gzip", "unknown"],
)
@pytest.mark.parametrize("ready_body", [False, True], ids=["loopback server", "a transport handing the body whole"])
def test_encoded_answers_are_decoded(loopback_platform, encoding, body, ready_body):
    if ready_body and encoding == "zstd, GZIP":
        pytest.skip("httpx cannot build this response whole: its zstd decoder fails behind gzip (the refusal: zstd-then-gzip)")
    if ready_body:
        headers = {"content-type": "application/json", **({"content-encoding": encoding} if encoding else {})}
        transport = httpx.MockTransport(lambda request: httpx.Response(200, headers=headers, content=body))
        connector = TavoConnector(api_base_url="http://platform.test/", api_key=KEY, retry_delay=0, transport=transport)
    else:
        connector = TavoConnector(api_base_url=_serve(loopback_platform, encoding, body), api_key=KEY, retry_delay=0)
    assert connector.get_available_modules(max_attempts=1) == ["github", "twitter"] * 50


ZSTD_BODY = zstandard.ZstdCompressor(write_checksum=True).compress(BODY)


# encoding, body, what the refusal names as read from a server and from a transport handing the body whole
# (httpx decodes that one first, and names the encoding by the decoder's error, or in its own words).
CORRUPT_ANSWERS = {
    "gzip": ("gzip", b"\x1f\x8b\x08\x00" + b"\xff" * 40, "(gzip)", "(gzip or deflate, by the HTTP client"),
    # Neither zlib-wrapped nor raw deflate.
    "deflate-neither-form": ("deflate", b"\xff" * 40, "(deflate)", "(gzip or deflate, by the HTTP client"),
    "deflate-broken-after-header": (
        "deflate", zlib.compress(BODY)[:2] + b"\xff" * 40, "(deflate)", "(gzip or deflate, by the HTTP client",
    ),
    "zstd": ("zstd", zstandard.FRAME_HEADER + b"\xff" * 40, "(zstd)", "(zstd, by the HTTP client"),
    # zstd's own reader takes a body that ends inside a frame for its end: it read as 'not JSON'.
    "zstd-frame-header-and-junk": ("zstd", zstandard.FRAME_HEADER + b"junk", "(zstd): the body ends inside a frame", "Zstandard"),
    "zstd-cut-before-its-checksum": ("zstd", ZSTD_BODY[:-3], "(zstd): the body ends inside a frame", "Zstandard"),
    "zstd-cut-inside-its-second-frame": (
        "zstd", ZSTD_BODY + ZSTD_BODY[: len(ZSTD_BODY) // 2], "(zstd): the body ends inside a frame", "Zstandard",
    ),
    # A sound body that httpx's zstd decoder fails behind gzip, when it decodes it whole.
    "zstd-then-gzip": ("zstd, gzip", gzip.compress(ZSTD_BODY), None, "(zstd, by the HTTP client"),
}


@pytest.mark.parametrize("answer", CORRUPT_ANSWERS)
@pytest.mark.parametrize("ready_body", [False, True], ids=["loopback server", "a transport handing the body whole"])
def test_a_corrupt_encoded_answer_is_refused_naming_its_encoding_without_a_retry(loopback_platform, answer, ready_body):
    encoding, body, from_a_server, from_a_ready_body = CORRUPT_ANSWERS[answer]
    requests = []

    def answer_request(handler):
        requests.append(handler.path)
        handler.send_response(200)
        handler.send_header("Content-Encoding", encoding)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def ready_answer(request):
        requests.append(request.url.path)
        return httpx.Response(200, headers={"content-encoding": encoding}, content=body)

    if ready_body:
        transport = httpx.MockTransport(ready_answer)
        connector = TavoConnector(api_base_url="http://platform.test/", api_key=KEY, retry_delay=0, transport=transport)
    else:
        connector = TavoConnector(api_base_url=loopback_platform(answer_request), api_key=KEY, retry_delay=0)
    expected = from_a_ready_body if ready_body else from_a_server
    if expected is None:
        assert connector.get_available_modules(max_attempts=3) == ["github", "twitter"] * 50
        return
    with pytest.raises(TavoConnectorError, match="could not be decoded") as refused:
        connector.get_available_modules(max_attempts=3)
    assert expected in str(refused.value) and "not JSON" not in str(refused.value), refused.value
    assert len(requests) == 1


BOMB_BYTES = 128 * 1024 * 1024
CAP_BYTES = 8 * 1024 * 1024
# Decoded chunks, the response object and the allocator's own rounding: a few MiB over the cap.
ALLOWED_GROWTH = CAP_BYTES + 12 * 1024 * 1024

# Runs in a fresh interpreter; Linux resets its peak RSS (VmHWM) on request, so the peak is this call's.
PEAK_SCRIPT = """
import sys
import httpx
from tavo_connectors import connector, TavoConnectorError

def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

httpx.Client().close()  # loads what every client loads (certificates) before the baseline
client = connector.TavoConnector(
    api_base_url=sys.argv[1], api_key="k", retry_delay=0, max_answer_bytes=int(sys.argv[2])
)
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = status_kib("VmRSS")
try:
    client.get_available_modules(max_attempts=1)
    print("accepted", file=sys.stderr)
except TavoConnectorError as error:
    print(error, file=sys.stderr)
print((status_kib("VmHWM") - before) * 1024)
"""


def _bomb(compressor, flush) -> bytes:
    zeros = bytes(1024 * 1024)
    return b"".join(compressor(zeros) for _ in range(BOMB_BYTES // len(zeros))) + flush()


@pytest.fixture(scope="module")
def bombs():
    gzip_compressor = zlib.compressobj(1, zlib.DEFLATED, zlib.MAX_WBITS | 16)
    deflate_compressor = zlib.compressobj(1)
    zstd_compressor = zstandard.ZstdCompressor(level=1).compressobj()
    return {
        "gzip": _bomb(gzip_compressor.compress, gzip_compressor.flush),
        "deflate": _bomb(deflate_compressor.compress, deflate_compressor.flush),
        "zstd": _bomb(zstd_compressor.compress, zstd_compressor.flush),
    }


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak RSS from /proc")
@pytest.mark.parametrize("encoding", ["gzip", "deflate", "zstd"])
def test_a_compressed_bomb_is_refused_before_memory_grows_past_the_cap(loopback_platform, bombs, encoding):
    base_url = _serve(loopback_platform, encoding, bombs[encoding])
    done = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, base_url, str(CAP_BYTES)], capture_output=True, text=True, timeout=120
    )
    assert f"larger than {CAP_BYTES} bytes" in done.stderr, done.stderr
    assert int(done.stdout) < ALLOWED_GROWTH


ANSWER_CAP_BYTES = 32 * 1024 * 1024
# The answer and its decoded text, both within the cap, and nothing parsed.
ALLOWED_PARSE_GROWTH = 2 * ANSWER_CAP_BYTES + 12 * 1024 * 1024


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak RSS from /proc")
@pytest.mark.parametrize("element", [b"{}", b"[]", b'""'], ids=["objects", "arrays", "strings"])
def test_an_answer_of_many_small_elements_is_refused_before_it_is_parsed(loopback_platform, element):
    # Some 30 KiB of gzip at its best, under the cap decoded: parsed whole it took some 800 MiB.
    count = (ANSWER_CAP_BYTES - 16) // (len(element) + 1)
    answer = b'{"data": [' + (element + b",") * (count - 1) + element + b"]}"
    assert len(answer) <= ANSWER_CAP_BYTES
    base_url = _serve(loopback_platform, "gzip", gzip.compress(answer, compresslevel=1))
    done = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, base_url, str(ANSWER_CAP_BYTES)], capture_output=True, text=True,
        timeout=120,
    )
    assert f"more than {ANSWER_CAP_BYTES // 8} JSON elements" in done.stderr, done.stderr
    assert int(done.stdout) < ALLOWED_PARSE_GROWTH


def _zstd(data: bytes, window_log: int) -> bytes:
    # Streamed, so the frame declares its window rather than its content size.
    params = zstandard.ZstdCompressionParameters.from_level(1, window_log=window_log)
    compressor = zstandard.ZstdCompressor(compression_params=params).compressobj()
    return compressor.compress(data) + compressor.flush()


@pytest.mark.parametrize(("window_log", "accepted"), [(23, True), (24, False), (27, False)],
                         ids=["8-MiB", "16-MiB", "128-MiB"])
def test_a_zstd_window_over_8_mib_is_refused(loopback_platform, window_log, accepted):
    # The decoder holds the window the frame declares: up to 128 MiB for a few bytes of body.
    body = _zstd(BODY, window_log)
    assert zstandard.get_frame_parameters(body).window_size == 1 << window_log
    connector = TavoConnector(api_base_url=_serve(loopback_platform, "zstd", body), api_key=KEY, retry_delay=0)
    if accepted:
        assert connector.get_available_modules(max_attempts=1) == ["github", "twitter"] * 50
    else:
        with pytest.raises(TavoConnectorError, match=r"could not be decoded \(zstd\): its window is larger than 8388608 bytes"):
            connector.get_available_modules(max_attempts=3)
