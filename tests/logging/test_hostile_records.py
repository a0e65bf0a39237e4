"""Records built to break the line renderer: code that changes or frees what is being written, a thread
changing a logged list, bad creation times, odd level names, deep nesting, lone surrogates.

Each case runs in a process of its own, forked from one helper process that imported the formatter once,
so a crash fails that case alone. A case compares the line with the plain-Python rendering byte for byte,
or expects the exception that rendering raises. Unless told otherwise, the helper runs with Python's
debugging allocator, which fills freed memory, so that a read of a freed object crashes at once.

Run as a script, this file is the helper: it reads "case<TAB>output file" lines and answers each with the
exit code of the forked process that ran the case.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

COLOR = re.compile(r"\x1b\[\d+m")


def _outcome(render, record):
    try:
        return render(record)
    except Exception as error:  # the reference's exception is an outcome to match
        return f"raises {type(error).__name__}: {error}"


def _renders_as_reference(ref, make) -> None:
    """`make` builds the record afresh for each rendering, since a case may change its record."""
    reference_record, record = make(), make()
    record.created = reference_record.created
    expected = _outcome(ref.plain_line, reference_record)
    actual = _outcome(ref.StandardizedFormatter().format, record)
    if actual != expected:
        raise AssertionError(f"line differs from the reference:\n  ours:      {actual!r}\n  reference: {expected!r}")


def str_clears_its_list(ref):
    def make():
        items = []

        class Clearing:
            def __str__(self):
                items.clear()
                return "cleared"

        items.extend([1, Clearing(), Clearing(), "t" * 100])
        return ref.make_record(extra={"items": items})

    _renders_as_reference(ref, make)


def str_mutates_a_nested_dict(ref):
    def make():
        payload = {}

        class Mutating:
            def __str__(self):
                payload.clear()
                payload.update((f"k{i}", [i, "v" * i]) for i in range(40))
                return "mutated"

        payload.update(first=[1, Mutating()], second=["x" * 50], third={"deep": ["y" * 50]})
        return ref.make_record(extra={"payload": payload, "after": payload})

    _renders_as_reference(ref, make)


def thread_appends_to_a_logged_list(ref):
    sys.setswitchinterval(1e-6)

    class Item:
        def __init__(self, number):
            self.number = number

        def __str__(self):
            return f"item {self.number}"

    cap, current, stop = 400, [[]], threading.Event()

    def append():
        while not stop.is_set():
            items = current[0]
            if len(items) < cap:
                items.append(Item(len(items)))

    formatter = ref.StandardizedFormatter()
    record = ref.make_record(msg="queue state")
    appender = threading.Thread(target=append)
    appender.start()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            items = []
            current[0] = record.queue = items
            while len(items) < cap:
                line = formatter.format(record)
                # Items are only appended, so the line shows the list's first `shown` items.
                shown = len(json.loads(COLOR.sub("", line))["queue"])
                record.queue = items[:shown]
                expected = ref.plain_line(record)
                record.queue = items
                if line != expected:
                    raise AssertionError(f"line differs from the reference:\n  {line!r}\n  {expected!r}")
    finally:
        stop.set()
        appender.join()


def key_eq_drops_another_key(ref):
    def make():
        record = ref.make_record()
        attributes = record.__dict__

        class DropsLevel:
            """Collides with "message" in the record's dict; comparing with it drops the "level" attribute.
            It counts as an excluded name, as the reference sees when it checks it against "name"."""

            def __hash__(self):
                return hash("message")

            def __eq__(self, other):
                if other == "message":
                    attributes.pop("level", None)
                return other == "name"

        record.level = "".join(["custom ", "level"])  # a string only the record holds
        attributes[DropsLevel()] = "hidden"
        return record

    _renders_as_reference(ref, make)


def created_is_nan(ref):
    _renders_as_reference(ref, lambda: ref.make_record(created=float("nan")))


def created_is_infinite(ref):
    _renders_as_reference(ref, lambda: ref.make_record(created=float("inf")))


def created_is_past_year_9999(ref):
    _renders_as_reference(ref, lambda: ref.make_record(created=1e12))


def levelname_is_not_text(ref):
    class Level:
        def __str__(self):
            return "LEVEL ✓"

    _renders_as_reference(ref, lambda: ref.make_record(levelname=Level()))


def levelname_is_a_number(ref):
    _renders_as_reference(ref, lambda: ref.make_record(levelname=25))


def very_deep_nesting(ref):
    """Walked as deep as the interpreter lets it, the rest as its text form, and written whole (the plain
    encoder, called from deeper in the stack, would give up sooner: no reference to compare with)."""
    nested: list = []
    for _ in range(100_000):
        nested = [nested]
    line = ref.StandardizedFormatter().format(ref.make_record(extra={"nested": {"a": nested}}))
    written = line.removesuffix(ref.RESET).partition('"nested": {"a": ')[2]
    depth = written.count("[")
    assert 100 < depth < 100_000 and written == "[" * depth + '"<list that cannot be shown>"' + "]" * depth + "}}"


def lone_surrogates(ref):
    class Shown:
        def __str__(self):
            return "shown \udc80"

    extra = {"s\ud800": {"\udfff key": ["\ud83d\ude00", "\ud83d", "é✓😀"], "obj": Shown()}, "message\udbff": "x"}
    _renders_as_reference(ref, lambda: ref.make_record(msg="bad \ud800 text \udfff", extra=extra))


def _items_cleared_by_a_value() -> dict:
    """A dict whose items() gives a list of its own, which a value's str() clears while it is walked."""
    shared: list = []

    class Clearing:
        def __str__(self):
            shared.clear()
            return "cleared"

    class OwnItems(dict):
        def items(self):
            return shared

    shared.extend([("first field " * 3, Clearing())] + [(f"field {i}" * 5, f"budi{i}@example.com") for i in range(20)])
    return OwnItems(a=1)


def items_cleared_while_rendered(ref):
    line = ref.StandardizedFormatter().format(ref.make_record(extra={"payload": _items_cleared_by_a_value()}))
    assert "cleared" in line


def items_cleared_while_masked(ref):
    from qorv_agents import _native

    attributes = {"payload": _items_cleared_by_a_value()}
    _native.mask_record_attributes(attributes)
    assert "cleared" in str(attributes["payload"])


CASES = {
    "str clears its list": str_clears_its_list,
    "str mutates a nested dict": str_mutates_a_nested_dict,
    "thread appends to a logged list": thread_appends_to_a_logged_list,
    "key eq drops another key": key_eq_drops_another_key,
    "created is NaN": created_is_nan,
    "created is infinite": created_is_infinite,
    "created is past year 9999": created_is_past_year_9999,
    "levelname is not text": levelname_is_not_text,
    "levelname is a number": levelname_is_a_number,
    "very deep nesting": very_deep_nesting,
    "lone surrogates": lone_surrogates,
    "items() cleared while rendered": items_cleared_while_rendered,
    "items() cleared while masked": items_cleared_while_masked,
}


@pytest.fixture(scope="module")
def run_case(tmp_path_factory):
    """Runs a case in a forked process of the helper; gives its exit code and everything it printed."""
    outputs = tmp_path_factory.mktemp("hostile")
    env = {**os.environ, "PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "malloc_debug")}
    with open(outputs / "helper.txt", "w") as helper_output:
        helper = subprocess.Popen(
            [sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=helper_output,
            text=True, env=env,
        )

    def run(case: str) -> tuple[int, str]:
        output = outputs / f"{list(CASES).index(case)}.txt"
        helper.stdin.write(f"{case}\t{output}\n")
        helper.stdin.flush()
        reply = helper.stdout.readline()
        if not reply:
            raise AssertionError(f"the helper stopped: {(outputs / 'helper.txt').read_text()}")
        return int(reply), output.read_text()

    yield run
    helper.stdin.close()
    helper.wait(timeout=60)
    helper.stdout.close()


@pytest.mark.parametrize("case", CASES)
def test_hostile_record_renders_as_reference(run_case, case):
    exit_code, output = run_case(case)
    assert exit_code == 0, f"exit code {exit_code} (a negative one is the signal that ended it)\n{output}"


def _serve() -> None:
    import test_standardized_line as ref  # beside this file, on the path of a script run from here

    for request in sys.stdin:
        case, output = request.rstrip("\n").split("\t")
        pid = os.fork()
        if pid == 0:
            descriptor = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(descriptor, 1)
            os.dup2(descriptor, 2)
            code = 0
            try:
                CASES[case](ref)
            except BaseException:
                import traceback

                traceback.print_exc()
                code = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), flush=True)


if __name__ == "__main__":
    _serve()
