"""Typed per-tool settings attached to one LangChain tool instance.

Settings come per request from the run configuration's metadata (nested under "tool_configs"
by tool name, or flattened as top-level keys), with the settings an agent resolved for one tool call
(`TOOL_CALL_SETTINGS_KEY`) read as part of it, then from the settings a graph agent's run carries
for its tools (`REQUEST_TOOL_SETTINGS_KEY`, in either form), and otherwise from an agent-level default.
Settings may hold secrets, so log lines name settings but never show their values.
"""

from collections.abc import Collection, Iterable, Mapping
from types import MethodType
from typing import Any, Callable, TypeVar, get_args

from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from pydantic import BaseModel, SecretBytes, SecretStr, ValidationError
from pydantic import v1 as pydantic_v1
from pydantic_core import PydanticCustomError
from qorv_core.text_masking import names_credential

from qorv_agents import _native
from qorv_agents.utils.logger_manager import LoggerManager

__all__ = [
    "inject_config_methods_into_tool",
    "CONFIG_SCHEMA_ATTR",
    "CONFIG_ATTR",
    "TOOL_CONFIG_SCHEMA_ATTR",
    "TOOL_CONFIGS_KEY",
    "REQUEST_TOOL_SETTINGS_KEY",
    "TOOL_CALL_SETTINGS_KEY",
    "request_tool_settings",
    "secret_settings_field_names",
    "settings_field_names",
    "settings_shown_to_callbacks",
    "without_request_settings",
]

logger = LoggerManager().get_logger(__name__)

CONFIG_SCHEMA_ATTR = "_config_schema"
CONFIG_ATTR = "_config"
TOOL_CONFIG_SCHEMA_ATTR = "tool_config_schema"
TOOL_CONFIGS_KEY = "tool_configs"
# Where a graph agent's run carries the request's per-tool settings: in the run configuration's "configurable",
# under a key starting with "__", which neither checkpointers nor the run's callbacks copy anywhere.
REQUEST_TOOL_SETTINGS_KEY = "__request_tool_configs"
# Where an agent hands one tool call the settings it resolved for that tool (a flat map), beside them: the call's
# metadata holds only those that hold no secret, as every callback of the run (a host's tracer) is shown it.
TOOL_CALL_SETTINGS_KEY = "__tool_call_settings"
# How deep a setting's value is looked into for a secret; one nested deeper is taken to hold one.
_SECRET_SEARCH_DEPTH = 16

ConfigSchema = TypeVar("ConfigSchema", bound=BaseModel)

_SECRET_TYPES = (SecretStr, SecretBytes, pydantic_v1.SecretStr, pydantic_v1.SecretBytes)


def settings_field_names(tools: Iterable[object]) -> frozenset[str]:
    """The field names of the settings models `tools` take: the request metadata keys that, given at the top level
    (the flattened form), are settings of one of them."""
    names: set[str] = set()
    for schema in _settings_models(tools):
        names.update(_get_config_field_names(schema))
    return frozenset(names)


def secret_settings_field_names(tools: Iterable[object], metadata: object = None) -> frozenset[str]:
    """Those of `settings_field_names(tools)` whose setting may hold a secret: its type is a secret's (`SecretStr`,
    `SecretBytes`, an optional one among them), its name says it is a credential ("api_key", "token"), or its value
    in the request `metadata` holds one (a database URL's password, a secret's type).

    Given at the top level of a request, only these are kept out of a run's state and what it hands back: another
    setting ("user_id", "region") is the request's own key as well, which a host's graph may read there."""
    names: set[str] = set()
    given = metadata if isinstance(metadata, Mapping) else {}
    for schema in _settings_models(tools):
        fields = _get_config_fields(schema)
        names.update(
            name
            for name, annotation in fields.items()
            if _may_hold_secret(name, annotation) or (name in given and _holds_secret(given[name], 0))
        )
    return frozenset(names)


def _settings_models(tools: Iterable[object]) -> Iterable[type[Any]]:
    for tool in tools:
        schema = getattr(tool, CONFIG_SCHEMA_ATTR, None) or getattr(tool, TOOL_CONFIG_SCHEMA_ATTR, None)
        if isinstance(schema, type):
            yield schema


def _may_hold_secret(name: str, annotation: Any) -> bool:
    return names_credential(name) or _is_secret_type(annotation)


def _is_secret_type(annotation: Any) -> bool:
    """Whether `annotation` is a secret's type, or one built of them (`SecretStr | None`, `dict[str, SecretStr]`)."""
    if isinstance(annotation, type) and issubclass(annotation, _SECRET_TYPES):
        return True
    return any(_is_secret_type(argument) for argument in get_args(annotation))


def _is_setting(key: object, setting_names: Collection[str]) -> bool:
    return key == TOOL_CONFIGS_KEY or key in setting_names


def without_request_settings(metadata: Mapping[str, Any], setting_names: Collection[str] = ()) -> dict[str, Any]:
    """A new map of the request metadata without its per-tool settings, which may hold credentials.

    The settings are its "tool_configs" and its top-level keys named in `setting_names` (see `settings_field_names`).
    They are for the agent's tools only: they are never sent back to the client, nor kept in a run's state, its
    checkpoints or its events, nor stored with a task.
    """
    return {key: value for key, value in metadata.items() if not _is_setting(key, setting_names)}


def settings_shown_to_callbacks(
    settings: Mapping[str, Any], secret_names: Collection[str] = (), request: Mapping[str, Any] | None = None
) -> dict[str, Any]:
    """A new map of a tool's resolved `settings` without what may hold a secret: "tool_configs" and the keys in
    `secret_names` (see `secret_settings_field_names`); of the rest, a key the `request` metadata gives at its top
    level stays as the request's own, while one from a tool's entry goes where it names a credential or its value
    holds a secret's type or, in a map within it, a key naming a credential."""
    given = request if isinstance(request, Mapping) else {}
    return {
        key: value
        for key, value in settings.items()
        if not _is_setting(key, secret_names)
        and (
            (key in given and given[key] is value)
            or not (names_credential(str(key)) or _holds_secret(value, 0))
        )
    }


def _holds_secret(value: Any, depth: int) -> bool:
    if depth > _SECRET_SEARCH_DEPTH:
        return True
    if isinstance(value, _SECRET_TYPES):
        return True
    if isinstance(value, str):
        # A credential in a shape the masker hides: a URL's password, a "token=" pair, a known key's prefix.
        return _native.mask_secrets(value) != value
    if isinstance(value, BaseModel):
        value = dict(value)
    if isinstance(value, Mapping):
        return any(names_credential(str(key)) or _holds_secret(item, depth + 1) for key, item in value.items())
    if isinstance(value, (list, tuple, set, frozenset)):
        return any(_holds_secret(item, depth + 1) for item in value)
    return False


def request_tool_settings(metadata: Any, setting_names: Collection[str] = ()) -> dict[str, Any] | None:
    """The request metadata's per-tool settings, in the metadata's own shape: its "tool_configs" map and its
    top-level keys named in `setting_names`; None when it has none a tool could read."""
    if not isinstance(metadata, Mapping):
        return None
    settings = {key: value for key, value in metadata.items() if key != TOOL_CONFIGS_KEY and key in setting_names}
    nested = metadata.get(TOOL_CONFIGS_KEY)
    if isinstance(nested, Mapping):
        settings[TOOL_CONFIGS_KEY] = dict(nested)
    return settings or None


def inject_config_methods_into_tool(tool: BaseTool, config_schema: type[ConfigSchema]) -> None:
    """Give `tool` the settings model `config_schema`, no default, and the four settings operations.

    The attributes live on the instance; they are written past the tool's own assignment,
    which refuses names that are no declared field.
    """
    # Anything else would only fail later, or quietly give no per-request settings at all.
    if not isinstance(config_schema, type):
        raise TypeError(
            f"inject_config_methods_into_tool: the settings model must be a class, got {type(config_schema).__name__}"
        )
    object.__setattr__(tool, CONFIG_SCHEMA_ATTR, config_schema)
    object.__setattr__(tool, CONFIG_ATTR, None)
    for name, method in _create_tool_config_methods(tool).items():
        object.__setattr__(tool, name, method)


def _create_tool_config_methods(tool: BaseTool) -> dict[str, Callable[..., Any]]:
    return {
        "set_tool_config": MethodType(_set_tool_config, tool),
        "get_default_config": MethodType(_get_default_config, tool),
        "has_tool_config": MethodType(_has_tool_config, tool),
        "get_tool_config": MethodType(_get_tool_config, tool),
    }


def _set_tool_config(tool: BaseTool, config: BaseModel | dict[str, Any] | None) -> None:
    if config is None:
        object.__setattr__(tool, CONFIG_ATTR, None)
        return
    schema = getattr(tool, CONFIG_SCHEMA_ATTR)
    if isinstance(config, dict):
        try:
            validated = schema(**config)
        except ValidationError as error:
            # The original carries the values given, secrets included, in its text and records.
            raise _without_inputs(error) from None
        object.__setattr__(tool, CONFIG_ATTR, validated)
    elif isinstance(config, schema):
        object.__setattr__(tool, CONFIG_ATTR, config)
    else:
        model = getattr(schema, "__name__", repr(schema))
        raise ValueError(f"Config must be an instance of {model} or dict, got {type(config).__name__}")


def _get_default_config(tool: BaseTool) -> BaseModel | None:
    return getattr(tool, CONFIG_ATTR)


def _has_tool_config(tool: BaseTool) -> bool:
    return getattr(tool, CONFIG_ATTR) is not None


def _get_tool_config(tool: BaseTool, config: RunnableConfig | None = None) -> BaseModel | None:
    runtime = _extract_runtime_config(tool, config)
    if runtime is not None:
        return runtime
    return getattr(tool, CONFIG_ATTR)


def _extract_runtime_config(tool: BaseTool, config: RunnableConfig | None) -> BaseModel | None:
    if not config:
        return None
    if not isinstance(config, Mapping):
        raise TypeError(f"get_tool_config takes a run configuration map or None, got {type(config).__name__}")
    if not hasattr(tool, CONFIG_SCHEMA_ATTR):
        return None
    metadata = config.get("metadata", {})
    if not isinstance(metadata, dict):
        return None
    configurable = config.get("configurable")
    call_settings = configurable.get(TOOL_CALL_SETTINGS_KEY) if isinstance(configurable, Mapping) else None
    if isinstance(call_settings, dict):
        # As if they stood in the call's metadata, where the agent once put them all.
        metadata = {**metadata, **call_settings}
    nested = _extract_nested_config(tool, metadata)
    if nested is not None:
        return nested
    flattened = _extract_flattened_config(tool, metadata)
    if flattened is not None:
        return flattened
    carried = configurable.get(REQUEST_TOOL_SETTINGS_KEY) if isinstance(configurable, Mapping) else None
    if not isinstance(carried, dict):
        return None
    nested = _extract_nested_config(tool, carried)
    if nested is not None:
        return nested
    return _extract_flattened_config(tool, carried)


def _extract_nested_config(tool: BaseTool, metadata: dict[str, Any]) -> BaseModel | None:
    tool_configs = metadata.get(TOOL_CONFIGS_KEY, {})
    if not isinstance(tool_configs, dict) or tool.name not in tool_configs:
        return None
    entry = tool_configs[tool.name]
    try:
        schema = getattr(tool, CONFIG_SCHEMA_ATTR)
        if isinstance(entry, dict):
            return schema(**entry)
        if isinstance(entry, schema):
            return entry
        return None
    except Exception as error:
        logger.debug("Failed to validate nested config for tool '%s': %s", tool.name, _describe_error(error))
        return None


def _extract_flattened_config(tool: BaseTool, metadata: dict[str, Any]) -> BaseModel | None:
    schema = getattr(tool, CONFIG_SCHEMA_ATTR)
    field_names = _get_config_field_names(schema)
    required = _get_required_field_names(schema)
    if not field_names:
        return None
    picked = {name: metadata[name] for name in field_names if name in metadata}
    if not picked:
        if metadata:
            logger.debug(
                "No valid config fields found in flattened metadata for tool '%s'. "
                "Available metadata keys: %s, Expected config fields: %s",
                tool.name,
                list(metadata.keys()),
                field_names,
            )
        return None
    missing = required - picked.keys()
    if missing:
        logger.warning("Missing required fields for flattened config in tool '%s': %s", tool.name, missing)
        return None
    try:
        return schema(**picked)
    except Exception as error:
        logger.debug("Failed to validate flattened config for tool '%s': %s", tool.name, _describe_error(error))
        return None


# `schema` is a pydantic 2 model class, or a pydantic 1 one (fields in `__fields__`).
def _get_config_field_names(schema: type[Any]) -> list[str]:
    return list(_get_config_fields(schema))


def _get_config_fields(schema: type[Any]) -> dict[str, Any]:
    """Each field's name and its type."""
    # pydantic 2 models first: touching `__fields__` on them raises a deprecation warning.
    if hasattr(schema, "model_fields"):
        return {name: field.annotation for name, field in schema.model_fields.items()}
    if hasattr(schema, "__fields__"):
        return {name: getattr(field, "outer_type_", None) for name, field in schema.__fields__.items()}
    return {}


def _get_required_field_names(schema: type[Any]) -> set[str]:
    if hasattr(schema, "model_fields"):
        return {name for name, field in schema.model_fields.items() if field.is_required()}
    if hasattr(schema, "__fields__"):
        return {name for name, field in schema.__fields__.items() if field.required}
    return set()


def _without_inputs(error: ValidationError) -> ValidationError:
    """The same validation error, naming each failing setting and why, without the values given."""
    line_errors: list[Any] = [
        {"type": PydanticCustomError(item["type"], item["msg"]), "loc": item["loc"], "input": None}
        for item in error.errors(include_url=False, include_input=False, include_context=False)
    ]
    return ValidationError.from_exception_data(error.title, line_errors, hide_input=True)


def _describe_error(error: Exception) -> str:
    """Name the failing settings and the kind of failure, never the values given."""
    if isinstance(error, ValidationError):
        problems = ", ".join(
            f"{'.'.join(str(part) for part in item['loc']) or '<model>'} ({item['type']})"
            for item in error.errors(include_url=False, include_input=False, include_context=False)
        )
        return f"{error.error_count()} validation error(s) for {error.title}: {problems}"
    return type(error).__name__
