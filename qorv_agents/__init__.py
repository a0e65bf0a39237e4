"""qorv_agents provides modules and classes for managing and executing agents within generative-AI applications."""

from qorv_core import text_masking as _text_masking

from qorv_agents import _native

# The libraries below the package (model invokers, MCP tools) mask what they show as the package's log lines are:
# personal data and secrets, by the core's masker.
_text_masking.use_text_masker(_native.mask_text)
