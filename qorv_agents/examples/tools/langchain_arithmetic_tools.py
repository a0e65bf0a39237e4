"""Arithmetic tool in LangChain form, for graph agents."""

from langchain_core.tools import tool


@tool
def add_numbers(a: int, b: int) -> str:
    """Adds two numbers and returns the result as a string.

    This is a self-contained LangChain tool.
    For example:
    add_numbers(a=5, b=3)
    """
    try:
        return str(a + b)
    except Exception as e:
        return f"Error: Could not add numbers. Reason: {e}"
