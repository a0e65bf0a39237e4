"""Peak memory of a caller reading one large remote answer: the connector against httpx with httpx_sse.

Run by hand:  .venv/bin/python benchmarks/connector_large_answer.py [--sizes 16 64 128]

The remote is the test suite's peer without the SDK (tests/connector/large_answer_peer.py), in a process
of its own on 127.0.0.1; it answers with one text artifact of the given size (MiB), as one stream event
or one whole `message/send` body. Each reading runs in a fresh process, which reports how far its peak
resident set grew over the call:
- ours: `A2AConnector.asend_to_agent` (a streaming card, then a card without streaming), the bound on
  one answer set above the size;
- peer: the same stream read with httpx and httpx_sse, each event parsed as JSON and the artifact's text
  taken from it (the same answer, without the connector's records).
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tests.child_servers import ChildServer  # noqa: E402

OURS = """
import asyncio, resource, sys
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.agent_cards import text_agent_card
url, size, streaming = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
async def main():
    card = text_agent_card(url, "large", streaming=streaming)
    await A2AConnector.asend_to_agent(card, "10")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    answer = await A2AConnector.asend_to_agent(card, str(size), max_answer_bytes=2 * size + (1 << 20))
    assert len(answer["content"]) == size, answer["status"]
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10)
asyncio.run(main())
"""

PEER = """
import asyncio, json, resource, sys, uuid
import httpx
from httpx_sse import aconnect_sse
url, size = sys.argv[1], int(sys.argv[2])
async def read(client, text):
    message = {"role": "user", "messageId": uuid.uuid4().hex, "parts": [{"kind": "text", "text": text}]}
    body = {"jsonrpc": "2.0", "id": "1", "method": "message/stream", "params": {"message": message}}
    answer = ""
    async with aconnect_sse(client, "POST", url, json=body) as source:
        async for event in source.aiter_sse():
            result = json.loads(event.data)["result"]
            if result.get("kind") == "artifact-update":
                answer = "\\n".join(part["text"] for part in result["artifact"]["parts"])
    return answer
async def main():
    async with httpx.AsyncClient(timeout=120) as client:
        await read(client, "10")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert len(await read(client, str(size))) == size
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10)
asyncio.run(main())
"""


def growth(program: str, *args: str) -> int:
    done = subprocess.run([sys.executable, "-c", program, *args], cwd=ROOT, capture_output=True, text=True, check=True)
    return int(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 64, 128], help="answer sizes in MiB")
    options = parser.parse_args()
    with tempfile.TemporaryFile() as log:
        server = ChildServer(lambda port: [str(ROOT / "tests/connector/large_answer_peer.py"), str(port)], log, stdout=log, stderr=log)
        try:
            url = f"http://127.0.0.1:{server.wait(120)}/"
            print(f"{'MiB':>5} {'ours, stream':>13} {'ours, whole':>12} {'httpx+sse':>10}   (peak growth, MiB)")
            for mib in options.sizes:
                size = str(mib << 20)
                print(
                    f"{mib:>5} {growth(OURS, url, size, '1'):>13} {growth(OURS, url, size, '0'):>12} "
                    f"{growth(PEER, url, size):>10}",
                    flush=True,
                )
        finally:
            server.stop()


if __name__ == "__main__":
    main()
