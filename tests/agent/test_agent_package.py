import ast
import pathlib
import subprocess
import sys
import types

import pytest

import qorv_agents
import qorv_agents.agent
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

EXPORTS = [
    "AgentInterface",
    "BaseAgent",
    "BaseLangGraphAgent",
    "LangGraphReactAgent",
    "GoogleADKAgent",
    "LangGraphAgent",
    "LangChainAgent",
]


def bound_classes(package: types.ModuleType) -> set[str]:
    """The public classes and functions a package binds itself (not modules, not loaded on demand)."""
    return {
        name
        for name, value in vars(package).items()
        if not name.startswith("_") and not isinstance(value, types.ModuleType)
    }


def test_package_exports_the_seven_agent_classes():
    assert qorv_agents.agent.__all__ == EXPORTS
    assert qorv_agents.agent.AgentInterface is AgentInterface
    assert qorv_agents.agent.BaseAgent is BaseAgent
    assert qorv_agents.agent.LangGraphReactAgent is LangGraphReactAgent
    for alias in ("LangGraphAgent", "LangChainAgent"):
        assert getattr(qorv_agents.agent, alias).__bases__ == (LangGraphReactAgent,)


def test_all_matches_what_the_package_binds_and_loads_on_demand():
    from qorv_agents.agent import GoogleADKAgent
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent as defined

    assert GoogleADKAgent is defined
    assert bound_classes(qorv_agents.agent) | {"GoogleADKAgent"} == set(EXPORTS)
    assert all(getattr(qorv_agents.agent, name) is not None for name in EXPORTS)
    assert set(EXPORTS) <= set(dir(qorv_agents.agent))
    with pytest.raises(AttributeError, match="has no attribute 'Missing'"):
        qorv_agents.agent.Missing  # noqa: B018


def test_package_binds_the_classes_in_load_order():
    bound = [name for name in vars(qorv_agents.agent) if name in EXPORTS]
    assert bound == [
        "BaseAgent",
        "BaseLangGraphAgent",
        "AgentInterface",
        "LangChainAgent",
        "LangGraphAgent",
        "LangGraphReactAgent",
    ]


SERVE_A_GRAPH_AGENT = """
import sys
from a2a.types import AgentCapabilities, AgentCard
from qorv_agents.agent import LangGraphReactAgent

card = AgentCard(name="a", description="d", url="http://127.0.0.1:1/", version="1", capabilities=AgentCapabilities(),
                 default_input_modes=["text"], default_output_modes=["text"], skills=[])
agent = LangGraphReactAgent(name="a", instruction="i")
server = ("a2a.server.apps", "a2a.server.request_handlers", "a2a.server.tasks", "fastapi", "sqlalchemy")
print(sorted(name for name in sys.modules if name.startswith(server)))
agent.to_a2a(card)
print(sorted(name for name in sys.modules if name.split(".")[0] == "google" or name.split(".")[0] == "mcp"))
print(sorted(name for name in sys.modules if name.startswith(server)))
"""


def test_graph_agents_are_built_and_served_without_loading_google_adk_or_the_mcp_sdk():
    # A fresh interpreter: this one has loaded everything already. Every module a served process
    # holds also costs each full garbage collection, on every request.
    result = subprocess.run([sys.executable, "-c", SERVE_A_GRAPH_AGENT], capture_output=True, text=True, check=True)

    built, loaded, served = result.stdout.strip().splitlines()[-3:]
    assert "google.adk" not in loaded
    assert "'mcp" not in loaded
    # The A2A server (FastAPI, SQLAlchemy: about a second of each program's start) loads as an agent is served,
    # not as the package is imported and an agent built.
    assert built == "[]"
    assert "'a2a.server.apps'" in served


def imported_modules(tree: ast.AST, known: set[str]) -> set[str]:
    """The package's modules a module imports, wherever the import statement stands."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
    return found & known


def test_the_package_modules_import_each_other_in_no_circle():
    root = pathlib.Path(qorv_agents.__file__).parent
    modules = {}
    for path in root.rglob("*.py"):
        name = ".".join(("qorv_agents", *path.relative_to(root).with_suffix("").parts)).removesuffix(".__init__")
        modules[name] = ast.parse(path.read_text())
    imports = {name: imported_modules(tree, set(modules)) - {name} for name, tree in modules.items()}

    def circle_through(start: str) -> list[str] | None:
        path, seen = [start], set()

        def walk(module: str) -> bool:
            for imported in sorted(imports[module]):
                if imported == start:
                    return True
                if imported not in seen:
                    seen.add(imported)
                    path.append(imported)
                    if walk(imported):
                        return True
                    path.pop()
            return False

        return path if walk(start) else None

    circles = [circle for name in sorted(modules) if (circle := circle_through(name))]
    assert circles == []
