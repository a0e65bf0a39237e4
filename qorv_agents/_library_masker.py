"""Hands the core's masker and its rule for credential names to the libraries below the package (model invokers,
MCP tools, model identifiers in errors): what they show is then masked as the package's log lines are, personal
data and secrets in one pass, a setting is hidden under the names the core hides, and a command line is shown
by the core's record walk, as the package's own lines show one.

Every part of the package that shows a library's text imports this module first, however a host imports that
part; the root package loads nothing, so the hand-over cannot live there.
"""

from qorv_core import text_masking

from qorv_agents import _native

text_masking.use_text_masker(
    _native.mask_text, is_credential_name=_native.is_credential_name, mask_command_line=_native.masked_structure
)
