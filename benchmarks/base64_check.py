"""Speed of the artifact Base64 check against the regular-expression check it replaced.

Run by hand:  .venv/bin/python benchmarks/base64_check.py
Both checks decode a 10 MiB Base64 text; the old one then matched the whole text against a
strictness pattern, the new one checks its length and padding.
"""

import base64
import binascii
import re
import time

from qorv_agents.a2a.types import Artifact

PAYLOAD_CHARACTERS = 10 * 1024 * 1024
ROUNDS = 5

_OLD_STRICT_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def old_check(v: str) -> str:
    try:
        base64.b64decode(v, validate=True)
        if not _OLD_STRICT_BASE64.fullmatch(v):
            raise binascii.Error("Excess padding")
    except (binascii.Error, ValueError) as exc:
        raise ValueError("Artifact.data must be a valid base64-encoded string") from exc
    return v


def best_seconds(check, payload: str) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        check(payload)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    # 10 MiB of Base64 text, ending in a padded group so both checks walk to the very end.
    raw = bytes(range(256)) * (PAYLOAD_CHARACTERS * 3 // 4 // 256) + b"xy"
    payload = base64.b64encode(raw).decode()
    assert old_check(payload) == Artifact.validate_base64(payload) == payload
    new = best_seconds(Artifact.validate_base64, payload)
    old = best_seconds(old_check, payload)
    print(f"payload:           {len(payload) / 1024 / 1024:.2f} MiB of Base64 text")
    print(f"new check:         {new * 1000:.1f} ms")
    print(f"regular expression:{old * 1000:.1f} ms")
    print(f"ratio (old / new): {old / new:.1f}x faster")


if __name__ == "__main__":
    main()
