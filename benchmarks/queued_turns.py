"""CPU the process spends while many calls queue for one thread's turn, by how many wait.

Run by hand:  .venv/bin/python benchmarks/queued_turns.py
One turn holds a key for a few seconds; N host threads, each on a loop of its own, wait for it meanwhile, as blocking
calls from many host threads do. The waiters look now and then at what the holder's run waits for; the CPU used
during the hold should grow linearly with N (one look per interval serves every waiter), not with its square.
"""

import asyncio
import threading
import time

from qorv_agents.utils.thread_turns import ThreadTurns

HOLD_SECONDS = 5.0


def cpu_while_queued(waiters: int) -> float:
    turns = ThreadTurns()
    held = threading.Event()

    async def hold() -> None:
        async with turns.turn("key", "thread"):
            held.set()
            await asyncio.sleep(HOLD_SECONDS)

    async def wait_in_turn() -> None:
        async with turns.turn("key", "thread"):
            pass

    holder = threading.Thread(target=asyncio.run, args=(hold(),))
    holder.start()
    held.wait()
    start = time.process_time()
    queued = [threading.Thread(target=asyncio.run, args=(wait_in_turn(),)) for _ in range(waiters)]
    for thread in queued:
        thread.start()
    holder.join()
    used = time.process_time() - start
    for thread in queued:
        thread.join()
    return used


def main() -> None:
    for waiters in (50, 100, 200, 400):
        print(f"{waiters:>4} calls queued over a {HOLD_SECONDS:.0f} s turn: {cpu_while_queued(waiters):6.2f} s of CPU")


if __name__ == "__main__":
    main()
