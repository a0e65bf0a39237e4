"""qorv_agents provides modules and classes for managing and executing agents within generative-AI applications."""

import os
import sys


def _started_module() -> str:
    """The module the interpreter was told to run with `-m` (`python -m NAME`, `-mNAME`), or ""."""
    for position, argument in enumerate(sys.orig_argv[1:], start=1):
        if argument == "-m":
            return sys.orig_argv[position + 1] if position + 1 < len(sys.orig_argv) else ""
        if argument.startswith("-m"):
            return argument[2:]
    return ""


def _started_as_file_here() -> bool:
    """The interpreter was told to run one of this package's files by its path (`python path/to/NAME.py`)."""
    started = sys.argv[0] if sys.argv else ""
    here = os.path.dirname(os.path.realpath(__file__))
    return started.endswith(".py") and os.path.realpath(started).startswith(here + os.sep)


def _program() -> str:
    """The started example's module name ("hello_world_langgraph"), run with `-m` or by its path."""
    if sys.argv[:1] == ["-m"]:
        return _started_module().rpartition(".")[2]
    return os.path.splitext(os.path.basename(sys.argv[0]))[0]


# Every example run as `python -m qorv_agents.examples.NAME` passes here before its own module is loaded (while
# it is located, the interpreter's argv[0] is "-m"), and one run by its path as it imports its first module of
# this package: a Ctrl-C while its libraries load is the one line "Stopped." and status 130, and a set-up or
# reach failure (no key, a refused key, a provider out of reach) its one last line, not a traceback. A plain
# import (a test's, a host's) changes nothing.
if (sys.argv[:1] == ["-m"] and _started_module().startswith(f"{__name__}.")) or _started_as_file_here():
    from qorv_agents.examples.failures import report_setup_failures
    from qorv_agents.examples.stopping import stop_while_loading

    stop_while_loading()
    report_setup_failures(_program())
