"""How the example A2A clients recognise a failed exchange and word its error."""

# A served agent's failed task already reads "Error: <cause>"; the clients add that prefix themselves.
SERVER_ERROR_PREFIX = "Error: "


def error_text(record):
    """The failure text of an error record: its "message", else its "content", without a leading "Error: ".

    A task the server ran and failed is told as its agent's failure ("the server's agent failed: Connection
    error."), so that a cause the server met (its model out of reach) does not read as the client's own."""
    text = record.get("message") or record.get("content") or "the agent reported an error without a text"
    text = str(text).removeprefix(SERVER_ERROR_PREFIX)
    return f"the server's agent failed: {text}" if record.get("task_id") else text


def is_failure(record):
    """A failed exchange: the connector's error record, or a record of a failed task."""
    return record.get("status") == "error" or record.get("task_state") in ("failed", "rejected")
