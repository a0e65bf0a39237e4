"""Import time of the agent package against the platform libraries a served graph agent needs.

Run by hand:  .venv/bin/python benchmarks/import_time.py [rounds]
Each measurement is a fresh interpreter; the two imports alternate so that machine load falls on
both alike, and the medians are compared.
"""

import statistics
import subprocess
import sys

OURS = "import qorv_agents.agent"
# What building and serving a graph agent over A2A takes from the platform on its own.
PEER = (
    "import langgraph.graph, langgraph.prebuilt, langchain_core.language_models, langchain_core.tools; "
    "import a2a.client, a2a.server.apps, a2a.server.request_handlers, a2a.server.tasks; "
    "import starlette.applications, httpx"
)
TIMED = "import time; start = time.perf_counter(); {imports}; print(time.perf_counter() - start)"


def seconds_to_import(imports: str) -> float:
    result = subprocess.run(
        [sys.executable, "-c", TIMED.format(imports=imports)], capture_output=True, text=True, check=True
    )
    return float(result.stdout.strip().splitlines()[-1])


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    seconds_to_import(OURS)  # warm the file-system cache and the bytecode files
    seconds_to_import(PEER)
    ours, peer = [], []
    for _ in range(rounds):
        ours.append(seconds_to_import(OURS))
        peer.append(seconds_to_import(PEER))
    ours_median, peer_median = statistics.median(ours), statistics.median(peer)
    print(f"{OURS}: {ours_median:.2f} s (median of {rounds})")
    print(f"LangGraph + A2A SDK alone: {peer_median:.2f} s")
    print(f"ratio: {ours_median / peer_median:.2f}x")


if __name__ == "__main__":
    main()
