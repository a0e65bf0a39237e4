"""LangGraph helpers for graph agents.

The tool managers live in the `tool_managers` sub-package and are loaded only
where they are imported by name.
"""
