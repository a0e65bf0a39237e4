"""What taking failed calls' argument values out of a text costs, with one failed call kept and with all kept.

Run by hand:  .venv/bin/python benchmarks/tool_argument_scrub.py
Each failed call had a list of 600 random 20-character items (512 texts kept per call); the texts are a short
request line, a traceback line repeated and a long prose text. The cost of a text should not grow with the calls kept.
"""

import random
import string
import time

from qorv_agents.utils import tool_call_arguments as arguments

TEXTS = {
    "request line": "GET /api/v1/things 200",
    "traceback x20": "Traceback (most recent call last): " * 20,
    "prose 5.4k": "lorem ipsum dolor sit amet " * 200,
}
ROUNDS = 50


def per_text_ms(calls: int) -> dict[str, float]:
    arguments.stop_tracking_tool_call_arguments()
    arguments.track_tool_call_arguments()
    chance = random.Random(1)
    for _ in range(calls):
        items = ["".join(chance.choices(string.ascii_letters + string.digits, k=20)) for _ in range(600)]
        arguments._note_failure(RuntimeError("x"), arguments.argument_texts({"items": items}))
    costs = {}
    for name, text in TEXTS.items():
        best = float("inf")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            arguments.without_tool_call_arguments(text)
            best = min(best, time.perf_counter() - start)
        costs[name] = best * 1000
    return costs


def main() -> None:
    one, many = per_text_ms(1), per_text_ms(arguments.FAILED_CALLS_KEPT)
    for name in TEXTS:
        print(f"{name:14} 1 call: {one[name]:.3f} ms  {arguments.FAILED_CALLS_KEPT} calls: {many[name]:.3f} ms"
              f"  ratio {many[name] / one[name]:.2f}")
    arguments.stop_tracking_tool_call_arguments()


if __name__ == "__main__":
    main()
