"""How the example A2A clients recognise a failed exchange and word its error."""

from qorv_agents.examples.failures import without_stream_wait_advice

# A served agent's failed task already reads "Error: <cause>"; the clients add that prefix themselves.
SERVER_ERROR_PREFIX = "Error: "
FAILED_TASK_STATES = ("failed", "rejected")


def error_text(record):
    """The failure text of an error record: its "message", else its "content", without a leading "Error: ".

    A task the server reported failed is told as its agent's failure ("the server's agent failed: Connection
    error."), so that a cause the server met (its model out of reach) does not read as the client's own. The
    connector's own failures (the connection lost, an answer over its bound, a stream cut before the task
    ended) carry an "error_type", task id or not, and read as they are."""
    text = record.get("message") or record.get("content") or "the agent reported an error without a text"
    # A server's model stream that sent nothing: langchain_openai's advice is about the server's settings.
    text = without_stream_wait_advice(str(text).removeprefix(SERVER_ERROR_PREFIX))
    return f"the server's agent failed: {text}" if server_reported_failure(record) else text


def server_reported_failure(record):
    """A record of a task the server itself reported failed or rejected."""
    return bool(record.get("task_id")) and "error_type" not in record and record.get("task_state") in FAILED_TASK_STATES


def is_failure(record):
    """A failed exchange: the connector's error record, or a record of a failed task."""
    return record.get("status") == "error" or record.get("task_state") in FAILED_TASK_STATES
