"""LangGraph helpers for graph agents: the converter between chat messages and model-invoker records.

The tool managers live in the `tool_managers` sub-package and are loaded only
where they are imported by name.
"""

from qorv_agents.utils.langgraph.converter import (
    convert_langchain_messages_to_multimodal_prompt,
    convert_langchain_tool_call_to_qorv_tool_call,
    convert_lm_output_to_langchain_message,
    convert_qorv_tool_call_to_langchain_tool_call,
)

__all__ = [
    "convert_qorv_tool_call_to_langchain_tool_call",
    "convert_langchain_tool_call_to_qorv_tool_call",
    "convert_lm_output_to_langchain_message",
    "convert_langchain_messages_to_multimodal_prompt",
]
