"""Lines per second of the standardized log formatter against the plain-Python rendering.

Run by hand:  .venv/bin/python benchmarks/log_line.py
Both render the same records; the plain rendering is the one the tests hold as the reference.
"""

import logging
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "logging"))

from test_standardized_line import plain_line  # noqa: E402

from qorv_agents.utils.logger_manager import StandardizedFormatter  # noqa: E402


def typical_record() -> logging.LogRecord:
    return logging.getLogger("bench").makeRecord(
        "qorv_agents.agent.langgraph_react_agent",
        logging.INFO,
        __file__,
        42,
        "Agent '%s': tool call finished",
        ("weather_agent",),
        None,
        extra={"tool_name": "get_weather", "duration": 0.4213, "thread_id": "5f1c8e4e-7a7d-4b8e-9a55-21f1f5d2c0aa"},
    )


def lines_per_second(render, record, seconds: float = 0.5) -> float:
    count, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(1000):
            render(record)
        count += 1000
    return count / elapsed


def best_of_rounds(renders: dict, record, rounds: int = 6) -> dict:
    """The best rate of each renderer over alternating rounds, so that load on the machine hits both alike."""
    best = dict.fromkeys(renders, 0.0)
    for _ in range(rounds):
        for name, render in renders.items():
            best[name] = max(best[name], lines_per_second(render, record))
    return best


def main() -> None:
    record = typical_record()
    formatter = StandardizedFormatter()
    assert formatter.format(record) == plain_line(record)
    rates = best_of_rounds({"formatter": formatter.format, "plain": plain_line}, record)
    ours, plain = rates["formatter"], rates["plain"]
    print(f"formatter: {ours:,.0f} lines/s")
    print(f"plain:     {plain:,.0f} lines/s")
    print(f"ratio:     {ours / plain:.2f}x")


if __name__ == "__main__":
    main()
