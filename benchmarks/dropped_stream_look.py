"""Time of one look at a stream dropped on a loop that does not run, by what the dropped relays hold and heap size.

Run by hand:  .venv/bin/python benchmarks/dropped_stream_look.py
A stream is relayed through host generators and dropped after its first item on a loop run by hand, which then stays
idle: the waiter's look follows what the loop's queued close holds. Its time should grow with the relays and with a
second way to the stream (a chain of lists, linearly), and neither with what the relay holds beside the stream (lists
that do not lead to it) nor with the number of other objects in the process.
"""

import asyncio
import pathlib
import sys
import time
import weakref
from typing import Any

from qorv_agents.utils.pending_closes import only_pending_closes_hold

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from tests.dropped_relays import items, relay  # noqa: E402

ROUNDS = 20


def one_look_ms(relays: int, chain: int, beside: int) -> float:
    loop = asyncio.new_event_loop()
    stream = items()
    handed = weakref.ref(stream)

    async def leave() -> None:
        node: Any = [stream]
        for _ in range(chain):
            node = [node]
        outer = relay(stream, (node, [[n] for n in range(beside)]))
        for _ in range(relays - 1):
            outer = relay(outer)
        await anext(outer)

    try:
        loop.run_until_complete(leave())
        del stream
        start = time.perf_counter()
        for _ in range(ROUNDS):
            assert only_pending_closes_hold(loop, handed)
        return (time.perf_counter() - start) / ROUNDS * 1000
    finally:
        loop.run_until_complete(asyncio.sleep(0.01))  # the queued close runs
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


def main() -> None:
    heap: list[list[int]] = []
    for objects in (0, 2_000_000):
        heap.extend([n] for n in range(objects - len(heap)))
        for relays, chain, beside in ((1, 0, 0), (20, 0, 0), (200, 0, 0), (1, 900, 0), (1, 9000, 0), (1, 0, 20_000)):
            print(
                f"{len(heap):>9} other objects, {relays:>3} relays, a chain of {chain:>4} lists, {beside:>5} beside: "
                f"{one_look_ms(relays, chain, beside):8.3f} ms per look"
            )


if __name__ == "__main__":
    main()
