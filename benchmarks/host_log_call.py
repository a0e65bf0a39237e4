"""A host's own logger, with and without the package's logging set up.

Run by hand:  .venv/bin/python benchmarks/host_log_call.py [rounds]

The package masks the records of the libraries it installs with a filter on their loggers, and puts nothing
on a host's loggers: a host's `log.info` call should cost what it costs without the package. Each measurement
is a fresh interpreter timing a host logger's calls through a plain formatting handler, in three set-ups that
alternate so that machine load falls on all alike: logging alone; the libraries the package installs imported
(their objects alone make the interpreter's collections of a larger heap cost more); and the package's logging
set up on top of those. The medians are compared: ours against the libraries imported is the package's own cost.
Two calls are timed: a host's named logger, and a host's module-level call (`logging.info`), whose record is the
root logger's: the package's filter there masks only records made in the files of the libraries it installs.
"""

import statistics
import subprocess
import sys

LIBRARIES = (
    "import openai, anthropic, langgraph.graph, langchain_core.messages, google.adk, a2a.client, mcp, sentry_sdk, "
    "opentelemetry.sdk.trace, fastapi, uvicorn, httpx, qorv_inference, tavo_core.telemetry"
)
SET_UPS = {
    "logging alone": "",
    "libraries imported": LIBRARIES,
    "package set up": f"{LIBRARIES}; from qorv_agents.utils.logger_manager import LoggerManager; LoggerManager()",
}
TIMED = """
import io, logging, time
{set_up}
root = logging.getLogger()
root.handlers.clear()
handler = logging.StreamHandler(io.StringIO())
handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s %(message)s"))
root.addHandler(handler)
root.setLevel(logging.INFO)
log = {logger}

def per_call(n):
    start = time.perf_counter()
    for i in range(n):
        log.info("invoice %s for %s", i, "customer")
    return (time.perf_counter() - start) / n

per_call(2000)
print(min(per_call(20000) for _ in range(5)))
"""


# The host's calls timed: a named logger's, and a module-level call's (logging.info logs through the root logger).
LOGGERS = {"named logger": 'logging.getLogger("host_app.billing")', "module-level call": "logging"}


def seconds_per_call(set_up: str, logger: str) -> float:
    result = subprocess.run(
        [sys.executable, "-c", TIMED.format(set_up=set_up, logger=logger)], capture_output=True, text=True, check=True
    )
    return float(result.stdout.strip().splitlines()[-1])


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    for call, logger in LOGGERS.items():
        times: dict[str, list[float]] = {name: [] for name in SET_UPS}
        for _ in range(rounds):
            for name, set_up in SET_UPS.items():
                times[name].append(seconds_per_call(set_up, logger))
        medians = {name: statistics.median(values) for name, values in times.items()}
        print(f"{call}:")
        for name, median in medians.items():
            print(f"{name:>20}: {median * 1e6:6.2f} us per call")
        ours, libraries, alone = medians["package set up"], medians["libraries imported"], medians["logging alone"]
        print(f"package set up / libraries imported: {ours / libraries:.2f}x;  package set up / logging alone: {ours / alone:.2f}x")


if __name__ == "__main__":
    main()
