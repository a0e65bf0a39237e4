# Types of the compiled module built from native/; tests/test_native_stub.py keeps the two in step.
from typing import Any

def render_standard_line(
    levelname: object,
    created: object,
    message: object,
    error: object | None,
    attributes: dict[str, Any],
    message_color: str,
    fallback_task_name: object | None,
    add_task_name: bool,
) -> str:
    """Render the standardized JSON log line of one record."""
def mask_text(text: str) -> str:
    """The text with its secrets and personal data masked."""
