"""Hello World Model Switch CLI.

Chat with an agent on the command line and switch between language models mid-conversation:
the conversation is kept by this program, not by the agent, so the next model sees all of it.

Commands: /help, /switch, /exit. Keys come from the environment (a dotenv file is loaded first):
OPENAI_API_KEY for the OpenAI model, GOOGLE_API_KEY for the Google model, DEEPINFRA_API_KEY for the
hosted OpenAI-compatible models.
"""

import os
import sys

from qorv_agents.examples.stopping import INTERRUPTED_EXIT_CODE, loaded, stop_while_loading

if __name__ == "__main__":
    # The agent's libraries take seconds to load: a Ctrl-C meanwhile ends the chat as one at its prompt does.
    stop_while_loading()

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import AgentConfig
from qorv_agents.examples.dotenv_loading import load_env_file
from qorv_agents.examples.failures import error_line
from qorv_agents.examples.model_wait import bounded_model_wait

load_env_file()

# Hosted OpenAI-compatible inference service (key in DEEPINFRA_API_KEY).
HOSTED_OPENAI_COMPATIBLE_URL = "https://api.deepinfra.com/v1/openai"
# Self-hosted OpenAI-compatible model server; it takes no key.
SELF_HOSTED_OPENAI_COMPATIBLE_URL = "http://localhost:8080/v1/"
# Azure OpenAI resource and its gpt-4o-mini deployment.
AZURE_OPENAI_ENDPOINT = "https://your-resource.openai.azure.com"
AZURE_OPENAI_DEPLOYMENT = "gpt-4o-mini"

DEEPINFRA_API_KEY = os.getenv("DEEPINFRA_API_KEY")

INSTRUCTION = "You are a helpful assistant."

MODEL_IDS = [
    "openai/gpt-4.1",
    "google/gemini-2.5-flash",
    f"openai-compatible/{HOSTED_OPENAI_COMPATIBLE_URL}:Qwen/Qwen3-30B-A3B",
    f"openai-compatible/{HOSTED_OPENAI_COMPATIBLE_URL}:deepseek-ai/DeepSeek-V3",
    f"openai-compatible/{HOSTED_OPENAI_COMPATIBLE_URL}:deepseek-ai/DeepSeek-R1-0528",
    f"openai-compatible/{SELF_HOSTED_OPENAI_COMPATIBLE_URL}:Qwen/Qwen3-32B-AWQ",
    "openai-compatible/Qwen/Qwen3-30B-A3B",  # endpoint taken from its configuration
    f"azure-openai/{AZURE_OPENAI_ENDPOINT}:{AZURE_OPENAI_DEPLOYMENT}",
]

MODEL_CONFIGS = {
    MODEL_IDS[0]: AgentConfig(lm_hyperparameters={"temperature": 1.0}),
    MODEL_IDS[2]: AgentConfig(lm_base_url=HOSTED_OPENAI_COMPATIBLE_URL, lm_api_key=DEEPINFRA_API_KEY),
    MODEL_IDS[3]: AgentConfig(lm_base_url=HOSTED_OPENAI_COMPATIBLE_URL, lm_api_key=DEEPINFRA_API_KEY),
    MODEL_IDS[4]: AgentConfig(lm_base_url=HOSTED_OPENAI_COMPATIBLE_URL, lm_api_key=DEEPINFRA_API_KEY),
    MODEL_IDS[5]: AgentConfig(lm_base_url=SELF_HOSTED_OPENAI_COMPATIBLE_URL, lm_hyperparameters={"temperature": 1.0}),
    MODEL_IDS[6]: AgentConfig(lm_base_url=HOSTED_OPENAI_COMPATIBLE_URL, lm_api_key=DEEPINFRA_API_KEY),
    MODEL_IDS[7]: AgentConfig(lm_base_url=AZURE_OPENAI_ENDPOINT),
    "openai-compatible/Qwen/Qwen3-32B-AWQ": AgentConfig(
        lm_base_url=SELF_HOSTED_OPENAI_COMPATIBLE_URL, lm_hyperparameters={"temperature": 1.0}
    ),
}

HELP_TEXT = (
    "\nAvailable commands:\n"
    "  /help    Show this help message\n"
    "  /switch  Switch to another model\n"
    "  /exit    Quit the chat\n"
    "Type anything else to chat with the assistant.\n"
)


def make_agent(model_id):
    """Makes an agent with the given model id."""
    config = MODEL_CONFIGS.get(model_id)
    return LangChainAgent(
        name=f"HelloWorldAgent-{model_id}",
        instruction=INSTRUCTION,
        model=model_id,
        config=bounded_model_wait(config),
    )


def print_help():
    """Prints available commands and their descriptions."""
    print(HELP_TEXT)


def handle_switch_model(current_model):
    """Handles model switching. Returns (new_model, new_agent)."""
    print(f"Current model: {current_model}")
    print("Available models:")
    for number, model_id in enumerate(MODEL_IDS, start=1):
        print(f"  [{number}] {model_id}")
    try:
        index = int(input("Select model number: ").strip()) - 1
    except Exception:
        print("Invalid input. No switch performed.")
        return current_model, make_agent(current_model)
    if not 0 <= index < len(MODEL_IDS):
        print("Invalid selection. No switch performed.")
        return current_model, make_agent(current_model)

    new_model = MODEL_IDS[index]
    # Built before announcing the switch: a model that cannot be built leaves the chat, and
    # the conversation held in it, on the current model instead of ending the program.
    try:
        new_agent = make_agent(new_model)
    except Exception as error:
        print(error_line(error))
        print("No switch performed.")
        return current_model, make_agent(current_model)
    print(f"Switched to model: {new_model}")
    return new_model, new_agent


def main():
    """Runs the Hello World Model Switch CLI; Ctrl-C at any moment ends it with one line."""
    try:
        chat()
    except KeyboardInterrupt:
        print()  # ends the prompt's line
        print("Stopped.", file=sys.stderr)
        raise SystemExit(INTERRUPTED_EXIT_CODE) from None


def chat():
    """The conversation, until /exit or the end of input."""
    print("Welcome to the Hello World Model Switch CLI!")
    print(f"Available models: {MODEL_IDS}")
    current_model = MODEL_IDS[0]
    agent = make_agent(current_model)
    print(f"Loaded model: {current_model}")
    print("Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.")

    messages: list[BaseMessage] = [SystemMessage(content=INSTRUCTION)]
    while True:
        try:
            user_input = input("You: ").strip()
        except EOFError:
            # End of input (Ctrl-D, or a piped script that ran out) ends the chat quietly.
            print()
            return
        command = user_input.lower()
        if command == "/help":
            print_help()
            continue
        if command == "/exit":
            print("Goodbye!")
            return
        if command == "/switch":
            current_model, agent = handle_switch_model(current_model)
            continue
        if not user_input:
            continue

        messages.append(HumanMessage(content=user_input))
        try:
            result = agent.run(query=user_input, messages=messages[:-1])
            # Only the answer text goes into the history, never the result record itself.
            answer = result.get("output")
            if not answer:
                print(f"Agent ({current_model}): no answer")
                continue
            messages.append(AIMessage(content=answer))
            print(f"Agent ({current_model}): {answer}")
        except Exception as error:
            # A turn that failed on the key or the provider says what to check; the chat goes on (another
            # model may be chosen with /switch).
            print(error_line(error))


if __name__ == "__main__":
    loaded()  # Ctrl-C is handled by `main` from here on
    main()
