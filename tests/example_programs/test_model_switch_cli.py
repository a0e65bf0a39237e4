"""The model-switching chat command line, driven through its standard input.

Agents are real graph agents on the scripted model (each agent plays its own copy of the script);
the program's build calls are recorded with the identifier and configuration it asked for.
"""

import io
import sys
from types import SimpleNamespace

import pytest
from qorv_core.utils.retry import RetryConfig
from qorv_inference.lm_invoker import register_script

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import AgentConfig
from qorv_agents.examples.failures import model_wait_seconds
from tests.interruptible import interrupted_while_loading

FIRST_MODEL = "openai/gpt-4.1"
GOOGLE_MODEL = "google/gemini-2.5-flash"


@pytest.fixture
def cli(program, monkeypatch, capsys):
    """Runs the chat on the given input; `cli.builds` lists (identifier, record, agent) per agent built."""
    module = program("hello_world_model_switch_cli")
    builds: list[tuple[str, object, LangChainAgent]] = []
    failing_models: set[str] = set()

    def build(*, name, instruction, model, config):
        if model in failing_models:
            raise RuntimeError(f"Failed to build LM Invoker from model '{model}': no such host")
        agent = LangChainAgent(name=name, instruction=instruction, model="scripted/cli")
        builds.append((model, config, agent))
        return agent

    monkeypatch.setattr(module, "LangChainAgent", build)

    def run(text: str, *, replies=("Hi there.",), stdin=io.StringIO) -> str:
        register_script("cli", list(replies))
        monkeypatch.setattr("sys.stdin", stdin(text))
        module.main()
        return capsys.readouterr().out

    return SimpleNamespace(module=module, run=run, builds=builds, failing_models=failing_models)


def prompt_of(agent: LangChainAgent, turn: int = 0) -> list[tuple[str, str]]:
    return [(role.value, " ".join(map(str, contents))) for role, contents in agent.lm_invoker.prompts[turn]]


def test_switching_models_keeps_the_conversation(cli):
    out = cli.run("Hello\n/switch\n2\nAnd now?\n/exit\n")

    menu = "".join(f"  [{number}] {model}\n" for number, model in enumerate(cli.module.MODEL_IDS, start=1))
    assert out == (
        "Welcome to the Hello World Model Switch CLI!\n"
        f"Available models: {cli.module.MODEL_IDS}\n"
        f"Loaded model: {FIRST_MODEL}\n"
        "Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.\n"
        f"You: Agent ({FIRST_MODEL}): Hi there.\n"
        f"You: Current model: {FIRST_MODEL}\nAvailable models:\n{menu}"
        f"Select model number: Switched to model: {GOOGLE_MODEL}\n"
        f"You: Agent ({GOOGLE_MODEL}): Hi there.\n"
        "You: Goodbye!\n"
    )
    (first, first_config, _), (second, second_config, second_agent) = cli.builds
    assert (first, second) == (FIRST_MODEL, GOOGLE_MODEL)
    # Each model's own settings, its requests' wait bounded as every example's.
    bounded = RetryConfig(max_retries=1, timeout=model_wait_seconds())
    own = cli.module.MODEL_CONFIGS[FIRST_MODEL]
    assert first_config == own.model_copy(update={"lm_retry_config": bounded}) and own.lm_retry_config is None
    assert second_config == AgentConfig(lm_retry_config=bounded)
    assert prompt_of(second_agent) == [
        ("system", "You are a helpful assistant."),
        ("user", "Hello"),
        ("assistant", "Hi there."),
        ("user", "And now?"),
    ]


@pytest.mark.parametrize(
    ("line", "is_help"),
    [("/help", True), ("  /HELP  ", True), ("/Help", True), ("/help me", False), ("help", False)],
)
def test_command_words_ignore_case_and_surrounding_blanks_only(cli, line, is_help):
    out = cli.run(f"{line}\n/exit\n")

    assert (cli.module.HELP_TEXT in out) is is_help
    assert (f"Agent ({FIRST_MODEL}): Hi there." in out) is not is_help


def test_blank_line_is_ignored(cli):
    out = cli.run("   \n/exit\n")

    assert out.endswith("You: You: Goodbye!\n")
    assert cli.builds[0][2].lm_invoker.prompts == []


@pytest.mark.parametrize(
    ("choice", "message"),
    [
        ("0", "Invalid selection. No switch performed."),
        ("-1", "Invalid selection. No switch performed."),
        ("9", "Invalid selection. No switch performed."),
        ("abc", "Invalid input. No switch performed."),
        ("1.5", "Invalid input. No switch performed."),
        ("", "Invalid input. No switch performed."),
    ],
)
def test_bad_model_choice_keeps_the_model_with_a_fresh_agent(cli, choice, message):
    out = cli.run(f"/switch\n{choice}\nHello\n/exit\n")

    assert f"Select model number: {message}\n" in out
    assert f"Agent ({FIRST_MODEL}): Hi there." in out
    assert [model for model, _, _ in cli.builds] == [FIRST_MODEL, FIRST_MODEL]


def test_failed_turn_is_reported_and_its_message_stays_in_the_history(cli):
    out = cli.run("First\nSecond\n/exit\n", replies=[RuntimeError("provider down"), "Recovered."])

    [error_line] = [line for line in out.splitlines() if "Error: " in line]
    assert error_line.startswith("You: Error: ") and "provider down" in error_line
    assert f"You: Agent ({FIRST_MODEL}): Recovered." in out
    assert prompt_of(cli.builds[0][2], turn=1)[1:] == [("user", "First"), ("user", "Second")]


def test_model_that_cannot_be_built_leaves_the_chat_on_the_current_model(cli):
    cli.failing_models.add(GOOGLE_MODEL)

    out = cli.run("Hello\n/switch\n2\nAgain\n/exit\n")

    assert f"Error: Failed to build LM Invoker from model '{GOOGLE_MODEL}': no such host\nNo switch performed.\n" in out
    assert "Switched to model" not in out
    assert f"You: Agent ({FIRST_MODEL}): Hi there.\nYou: Goodbye!\n" in out
    assert prompt_of(cli.builds[-1][2])[1:] == [("user", "Hello"), ("assistant", "Hi there."), ("user", "Again")]


@pytest.mark.parametrize("text", ["", "Hello\n", "/switch\n"], ids=["at-once", "after-a-turn", "at-model-choice"])
def test_end_of_input_ends_the_chat_quietly(cli, text):
    out = cli.run(text)

    assert out.endswith("You: \n")
    assert "Goodbye!" not in out


def test_every_configured_model_builds_an_agent_offline(program):
    module = program("hello_world_model_switch_cli")

    for model_id in [*module.MODEL_IDS, *module.MODEL_CONFIGS]:
        agent = module.make_agent(model_id)
        assert agent.name == f"HelloWorldAgent-{model_id}"
        assert agent.lm_invoker is not None


def test_an_empty_answer_is_reported_and_not_kept(cli):
    out = cli.run("First\nSecond\n/exit\n", replies=["", "Hello."])

    assert f"You: Agent ({FIRST_MODEL}): no answer\n" in out
    assert prompt_of(cli.builds[0][2], turn=1)[1:] == [("user", "First"), ("user", "Second")]


class CtrlCAtTheEnd(io.StringIO):
    """Input that is interrupted (Ctrl-C) once its lines are read."""

    def readline(self, size=-1):
        line = super().readline(size)
        if not line:
            raise KeyboardInterrupt
        return line


def interrupted_turn(*args, **kwargs):
    raise KeyboardInterrupt  # as Ctrl-C does in the program's thread while the agent runs


@pytest.mark.parametrize(
    ("text", "during_a_turn"),
    [
        pytest.param("", False, id="at-the-prompt"),
        pytest.param("Hello\n", False, id="at-the-prompt-after-a-turn"),
        pytest.param("/switch\n", False, id="at-model-choice"),
        pytest.param("Hello\n", True, id="while-the-agent-answers"),
    ],
)
def test_ctrl_c_at_any_moment_ends_the_chat_with_one_line(cli, capsys, monkeypatch, text, during_a_turn):
    if during_a_turn:
        monkeypatch.setattr(LangChainAgent, "run", interrupted_turn)
    outcome: BaseException | None = None
    try:
        cli.run(text, stdin=CtrlCAtTheEnd)
    except (SystemExit, KeyboardInterrupt) as ended:  # an interrupt let through would stop the whole test run
        outcome = ended

    assert isinstance(outcome, SystemExit) and outcome.code == 130, repr(outcome)
    out, err = capsys.readouterr()
    assert err == "Stopped.\n" and out.endswith("\n") and "Goodbye!" not in out


@pytest.mark.parametrize("library", ["langchain_core", "qorv_agents.agent"])
def test_ctrl_c_while_the_chat_loads_is_the_same_one_line(library):
    """The program as a newcomer starts it: a Ctrl-C while its libraries load, before the prompt."""
    chat = interrupted_while_loading("qorv_agents.examples.hello_world_model_switch_cli", library)
    assert (chat.returncode, chat.stderr, chat.stdout) == (130, "Stopped.", ""), chat.stderr[-3000:]
