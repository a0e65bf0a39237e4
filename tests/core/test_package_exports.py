import importlib
import json
import os
import subprocess
import sys
from types import ModuleType

import pytest


def run_python(code, cwd=None):
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, check=True, timeout=60
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_root_package_loads_nothing_else():
    loaded = run_python(
        "import json, sys, qorv_agents; "
        "print(json.dumps(sorted(m for m in sys.modules if m.startswith('qorv_agents'))))"
    )
    assert loaded == ["qorv_agents"]


def test_logger_manager_import_loads_the_utils_body_in_order():
    # sys.modules keeps the order in which modules started loading
    order = run_python(
        "import json, sys, qorv_agents.utils.logger_manager; "
        "wanted = {'qorv_agents.utils.artifact_helpers', 'qorv_agents.utils.logger_manager', "
        "'qorv_agents.utils.reference_helper'}; "
        "print(json.dumps([m for m in sys.modules if m in wanted]))"
    )
    assert order == [
        "qorv_agents.utils.artifact_helpers",
        "qorv_agents.utils.logger_manager",
        "qorv_agents.utils.reference_helper",
    ]


def test_constants(tmp_path):
    base_dir, values = run_python(
        "import json, qorv_agents.constants as c; "
        "print(json.dumps([c.BASE_DIR, [c.DEFAULT_AGENT_TIMEOUT, c.LAST_N_CHATS, c.MAX_MEMORY_TOKENS]]))",
        cwd=tmp_path,
    )
    import qorv_agents.constants

    assert base_dir == os.path.dirname(os.path.abspath(qorv_agents.constants.__file__))
    assert os.path.isabs(base_dir) and os.path.isfile(os.path.join(base_dir, "constants.py"))
    assert values == [120, 10, 32000]


@pytest.mark.parametrize(
    ("package", "exports"),
    [
        ("qorv_agents.types", ["A2AEvent", "A2AStreamEventType", "ToolCallInfo", "ToolResultInfo"]),
        (
            "qorv_agents.a2a",
            ["ArtifactType", "MimeType", "get_mime_type_from_filename", "get_extension_from_mime_type"],
        ),
        (
            "qorv_agents.utils",
            [
                "LoggerManager",
                "create_artifact_response",
                "create_error_response",
                "create_artifact_command",
                "create_multiple_artifacts_command",
                "create_text_artifact_response",
                "validate_references",
                "serialize_references_for_metadata",
                "add_references_chunks",
            ],
        ),
        (
            "qorv_agents.utils.name_preprocessor",
            ["GoogleNamePreprocessor", "OpenAINamePreprocessor", "BaseNamePreprocessor", "NamePreprocessor"],
        ),
    ],
)
def test_export_lists(package, exports):
    module = importlib.import_module(package)
    assert module.__all__ == exports
    assert all(getattr(module, name) is not None for name in exports)


def test_utils_body_fails_without_qorv_core_and_runs_again_later():
    # qorv_core is needed by the last module of the body, after the first two have loaded
    outcome = run_python(
        "import json, sys\n"
        "sys.modules['qorv_core'] = None\n"
        "try:\n"
        "    import qorv_agents.utils.logger_manager\n"
        "    failed = False\n"
        "except ImportError:\n"
        "    failed = True\n"
        "loaded = 'qorv_agents.utils' in sys.modules\n"
        "del sys.modules['qorv_core']\n"
        "import qorv_agents.utils\n"
        "print(json.dumps([failed, loaded, callable(qorv_agents.utils.add_references_chunks)]))"
    )
    assert outcome == [True, False, True]


def test_names_not_bound_by_a_package_must_come_from_their_module():
    with pytest.raises(ImportError):
        from qorv_agents.a2a import Artifact  # noqa: F401
    from qorv_agents.a2a.types import Artifact  # noqa: F401


def test_credentials_package_binds_nothing():
    names = run_python(
        "import json, qorv_agents.credentials as c; "
        "print(json.dumps([n for n in vars(c) if not n.startswith('_')]))"
    )
    assert names == []


def test_utils_create_error_response_is_the_module_function():
    import qorv_agents.utils
    from qorv_agents.utils import artifact_helpers

    assert qorv_agents.utils.create_error_response is artifact_helpers.create_error_response


def _packages_with_export_lists() -> list[str]:
    import pkgutil

    import qorv_agents

    names = ["qorv_agents"] + [
        info.name
        for info in pkgutil.walk_packages(qorv_agents.__path__, "qorv_agents.")
        if info.ispkg and not info.name.startswith("qorv_agents.examples")
    ]
    return [name for name in names if hasattr(importlib.import_module(name), "__all__")]


# Names a package provides to its importers on purpose while its export list stays as documented.
PROVIDED_NOT_EXPORTED = {"qorv_agents.types": {"AgentProtocol", "ChatMessage"}}


@pytest.mark.parametrize("package", _packages_with_export_lists())
def test_every_package_exports_what_it_binds(package):
    # A name a package imports for its callers but leaves out of __all__ goes unnoticed otherwise.
    module = importlib.import_module(package)
    bound = {
        name
        for name, value in vars(module).items()
        if not name.startswith("_") and not isinstance(value, ModuleType) and name != "annotations"
    } - PROVIDED_NOT_EXPORTED.get(package, set())
    assert bound <= set(module.__all__), f"{package} binds names it does not export: {sorted(bound - set(module.__all__))}"
    assert all(hasattr(module, name) for name in module.__all__)
