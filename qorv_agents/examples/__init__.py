"""qorv_agents provides modules and classes for managing and executing agents within generative-AI applications."""

import sys


def _started_module() -> str:
    """The module the interpreter was told to run with `-m` (`python -m NAME`, `-mNAME`), or ""."""
    for position, argument in enumerate(sys.orig_argv[1:], start=1):
        if argument == "-m":
            return sys.orig_argv[position + 1] if position + 1 < len(sys.orig_argv) else ""
        if argument.startswith("-m"):
            return argument[2:]
    return ""


# Every example run as `python -m qorv_agents.examples.NAME` passes here before its own module is loaded (while
# it is located, the interpreter's argv[0] is "-m"): a Ctrl-C while its libraries load is the one line "Stopped."
# and status 130, not a traceback. A plain import (a test's, a host's) leaves Ctrl-C alone.
if sys.argv[:1] == ["-m"] and _started_module().startswith(f"{__name__}."):
    from qorv_agents.examples.stopping import stop_while_loading

    stop_while_loading()
