"""The text a coordinator's model reads as the answer of one of its in-process sub-agents.

A sub-agent's run may end without an answer: its model wrote nothing, or its event stream closed
with a record that holds none (whose content is only the agent's closing words). The coordinator's
model is then told so plainly; a closing text is never passed off as what the sub-agent said.
"""

from typing import Final

# Said in place of an answer by a sub-agent that gave none.
NO_ANSWER_NOTE: Final = "(no answer)"


def no_answer_text(agent_name: str) -> str:
    """What the model reads when the sub-agent `agent_name` finished without an answer."""
    return f"[{agent_name}] {NO_ANSWER_NOTE}"


def delegated_answer_text(agent_name: str, answer: str | None) -> str:
    """"[name] answer"; no answer (None) or a blank one reads as `no_answer_text`."""
    if answer is None or not answer.strip():
        return no_answer_text(agent_name)
    return f"[{agent_name}] {answer}"
