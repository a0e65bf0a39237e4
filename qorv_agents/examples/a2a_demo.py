"""An agent answering a question, served over A2A and called over A2A, in one process.

    python -m qorv_agents.examples.a2a_demo [--model MODEL] [--query TEXT] [--verbose]

The server side is a ReAct agent with the weather-forecast tool, served by uvicorn on a free
127.0.0.1 port. The client side discovers it by its agent card and streams the question to it.
By default the agent runs on an offline scripted model (no key, no network beyond loopback);
give a model identifier such as "openai/gpt-4o-mini" to use a real provider (its key comes
from the provider's environment variable).

The terminal shows the demo's own lines; a failure is one line with its reason (exit 1), and
Ctrl-C at any moment, the imports included, is one line too (exit 130); once the answer is printed, the demo
ends as it answered (exit 0). Output that cannot be written ends the demo with exit 1: silently when its
reader has gone (as `| head -1` leaves it), otherwise with one line on stderr.
"""

# Only the standard library here (and the examples' modules that use nothing else): the agent's imports take
# seconds, and run inside `main` so that a Ctrl-C during them stops the demo like one at any other moment.
from __future__ import annotations

import os
import signal
import sys

from qorv_agents.examples.stopping import INTERRUPTED_EXIT_CODE, loaded, stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the standard modules below take some milliseconds too

import argparse
import errno
import logging
import threading
import warnings
from typing import NoReturn

from qorv_agents.examples.demo_output import OutputLost, say


def main(argv: list[str] | None = None) -> str:
    try:
        # Inside the guard too: the parser imports modules of its own as it is built.
        args = _arguments(argv)
        answer = _run(args.model, args.query, args.verbose)
        # The answer is out: a Ctrl-C while the interpreter shuts down (a fraction of a second with the agent's
        # libraries loaded) would end the process by the signal, with no line; the demo ends as it answered.
        _ignore_further_interrupts()
        return answer
    except KeyboardInterrupt:
        _stop_quietly()
        print("Stopped.", file=sys.stderr)
        raise SystemExit(INTERRUPTED_EXIT_CODE) from None
    except OutputLost as exc:
        _drop_output()
        if exc.error.errno != errno.EPIPE:  # a reader that has gone wants no more: silence, as `head` expects
            print(f"The demo could not write its output: {exc}", file=sys.stderr)
        raise SystemExit(1) from None


def _drop_output() -> None:
    """Standard output goes nowhere from here: the interpreter's own flush at exit would fail again, with a
    traceback."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (AttributeError, OSError, ValueError):  # no stream, or no file behind it (a host's): nothing to flush
        pass


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Serve an agent over A2A and ask it a question.")
    parser.add_argument("--model", help="model identifier (default: an offline scripted model)")
    parser.add_argument("--query", help="the question (default: the weather forecast for Monday)")
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines and tracebacks")
    return parser.parse_args(argv)


def _run(model: str | None, query: str | None, verbose: bool) -> str:
    if model is not None:  # the address its provider's client reads, checked as the other programs check theirs
        from qorv_agents.examples.failures import check_model_addresses

        check_model_addresses("a2a_demo", model)
    # The imports below take seconds: a line first, so that a silent terminal never looks like a hang.
    say("Loading the agent...")
    if verbose:
        from qorv_agents.examples.a2a_demo_agent import serve_and_ask
        from qorv_agents.examples.failures import show_details
        from qorv_agents.utils.logger_manager import LoggerManager

        LoggerManager().set_level(logging.INFO)
        show_details()
        return serve_and_ask(model, query)
    # Without --verbose the terminal shows the demo's own lines only: no log record (ours or a library's)
    # and no traceback; a failure is one line with its reason.
    disabled_before = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        from qorv_agents.examples.a2a_demo_agent import AgentFailed, serve_and_ask
        from qorv_agents.examples.failures import model_provider, stream_error_text
        from qorv_agents.exceptions import AgentBuildError

        try:
            return serve_and_ask(model, query)
        except AgentBuildError as exc:
            _fail(f"The agent could not be built: {exc}")
        except AgentFailed as exc:
            # A refused key or a provider out of reach names the variable to check and the host, as the other
            # programs do.
            provider = model_provider(model)
            _fail(f"The agent could not answer: {stream_error_text(str(exc), provider) if provider else exc}")
    except OutputLost:
        raise  # said by `main`, wherever the line was
    except Exception as exc:  # noqa: BLE001 - a demo reports any other failure in one line too
        _fail(f"The demo failed: {type(exc).__name__}: {exc} (--verbose shows the details)")
    finally:
        logging.disable(disabled_before)


def _fail(reason: str) -> NoReturn:
    print(reason, file=sys.stderr)
    raise SystemExit(1)


def _stop_quietly() -> None:
    """The process ends after a Ctrl-C with the one line "Stopped.": a second Ctrl-C while it stops, and
    what the interrupt left half made (an event loop, a coroutine never awaited, a task never started) and is
    collected at exit, would each print a traceback, a warning or asyncio's error record."""
    if _ignore_further_interrupts():
        sys.unraisablehook = lambda unraisable: None
        warnings.simplefilter("ignore")
        logging.disable(logging.CRITICAL)


def _ignore_further_interrupts() -> bool:
    """Ctrl-C is ignored from here on when the demo runs as a program (never in a host that called `main`)."""
    if __name__ == "__main__" and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return True
    return False


if __name__ == "__main__":
    from qorv_agents.examples.failures import late_model_answers_told_by_the_program

    late_model_answers_told_by_the_program()  # the demo's own waiting line names the model and its time
    loaded()  # from here on `main` handles Ctrl-C
    main()
