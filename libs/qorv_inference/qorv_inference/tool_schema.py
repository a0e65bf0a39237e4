"""LangChain tools (or tool descriptions) to provider-neutral function schemas."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import BaseModel


@dataclass(frozen=True)
class FunctionSchema:
    """A tool as every provider describes it: a name, a description and a JSON schema of its arguments."""

    name: str
    description: str
    parameters: dict[str, Any] = field(default_factory=lambda: {"type": "object", "properties": {}})


def _object_schema(parameters: Any) -> dict[str, Any]:
    if isinstance(parameters, type) and issubclass(parameters, BaseModel):
        parameters = parameters.model_json_schema()
    if not parameters:
        return {"type": "object", "properties": {}}
    if not isinstance(parameters, dict):
        raise ValueError(f"argument schema must be a JSON schema object, got {type(parameters).__name__}")
    schema = dict(parameters)
    schema.setdefault("type", "object")
    schema.setdefault("properties", {})
    return schema


def to_function_schema(tool: Any) -> FunctionSchema:
    """Describe one tool. Accepts LangChain tools, OpenAI-style tool dicts and plain tool records."""
    try:
        if isinstance(tool, FunctionSchema):
            return tool
        if isinstance(tool, dict) and "name" in tool and "function" not in tool:
            # A tool record in plain-data form: name, description and a schema under one of the usual keys.
            schema = next((tool[k] for k in ("parameters", "input_schema", "args_schema") if tool.get(k)), None)
            return FunctionSchema(
                name=str(tool["name"]),
                description=str(tool.get("description") or ""),
                parameters=_object_schema(schema),
            )
        function = convert_to_openai_tool(tool)["function"]
        return FunctionSchema(
            name=function["name"],
            description=function.get("description") or "",
            parameters=_object_schema(function.get("parameters")),
        )
    except Exception as exc:
        label = getattr(tool, "name", None) or (tool.get("name") if isinstance(tool, dict) else None) or repr(tool)
        raise ValueError(f"Cannot describe tool {label!r} to a model: {exc}") from exc


def to_function_schemas(tools: Iterable[Any] | None) -> list[FunctionSchema]:
    """Describe every tool; a later tool with the same name replaces an earlier one, as tool maps do."""
    if tools is None:
        return []
    if isinstance(tools, (str, bytes, dict)) or not isinstance(tools, Iterable):
        raise ValueError(f"tools must be a list of tools, got {type(tools).__name__}")
    by_name: dict[str, FunctionSchema] = {}
    for tool in tools:
        schema = to_function_schema(tool)
        by_name.pop(schema.name, None)
        by_name[schema.name] = schema
    return list(by_name.values())
