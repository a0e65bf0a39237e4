"""How the example A2A clients recognise a failed exchange and word its error."""

# A served agent's failed task already reads "Error: <cause>"; the clients add that prefix themselves.
SERVER_ERROR_PREFIX = "Error: "


def error_text(record):
    """The failure text of an error record: its "message", else its "content", without a leading "Error: "."""
    text = record.get("message") or record.get("content") or "the agent reported an error without a text"
    return str(text).removeprefix(SERVER_ERROR_PREFIX)


def is_failure(record):
    """A failed exchange: the connector's error record, or a record of a failed task."""
    return record.get("status") == "error" or record.get("task_state") in ("failed", "rejected")
