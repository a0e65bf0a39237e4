"""The example programs' README names every program, and every command it gives starts a module that exists."""

import importlib.util
import re
from pathlib import Path

import qorv_agents.examples

EXAMPLES_DIR = Path(qorv_agents.examples.__file__).parent
README = (EXAMPLES_DIR / "README.md").read_text(encoding="utf-8")


def test_every_program_has_a_row():
    programs = {path.stem for path in EXAMPLES_DIR.glob("hello_world_*.py")}
    named = set(re.findall(r"`(hello_world_\w+)`", README))
    assert programs and sorted(programs - named) == []


def test_every_command_starts_an_existing_module():
    modules = re.findall(r"python -m (qorv_agents\.examples\.[\w.]+)", README)
    assert "qorv_agents.examples.mcp_servers.mcp_server_sse" in modules
    assert [module for module in modules if importlib.util.find_spec(module) is None] == []
