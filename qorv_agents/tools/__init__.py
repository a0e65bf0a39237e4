"""Tools of the framework: connector-platform tools here; the other tools by their own modules."""

from qorv_agents.tools.tavo_tools import TAVO_AUTOMATED_TOOLS

__all__ = ["TAVO_AUTOMATED_TOOLS"]
