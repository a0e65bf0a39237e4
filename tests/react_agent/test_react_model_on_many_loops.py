"""One graph agent on LangChain's OpenAI model, run from one kind of event loop after another.

A model's async HTTP client keeps its connections on the loop that opened them (the fake provider
keeps them alive here, as real ones do). The agent's turns must answer from any loop, in any order,
and leave the host's own model object usable on the host's loop; the clients they hold stay one per
live loop and are closed with their loop.
"""

import asyncio
import gc
import json
import os
import textwrap
import threading
import weakref
from collections.abc import Callable, Coroutine, Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import httpx
import pytest
import uvloop
from langchain_openai import AzureChatOpenAI, ChatOpenAI
from langchain_openai.chat_models.base import BaseChatOpenAI
from pydantic import SecretStr

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.utils.loop_chat_models import for_running_loop, loops_holding_a_client
from tests.warm_child import WarmChild

Run = Callable[[Callable[[], Coroutine[Any, Any, Any]]], Any]


def _by_hand(work: Callable[[], Coroutine[Any, Any, Any]]) -> Any:
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(work())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


@pytest.fixture(scope="module")
def host_process() -> Iterator[WarmChild]:
    """Hosts in processes of their own, each forked from one that made the imports they share."""
    if not hasattr(os, "fork"):
        pytest.skip("no fork on this platform")
    imports = "import langchain_openai, pydantic, qorv_agents.agent, qorv_agents.utils.loop_chat_models"
    with WarmChild(imports, "-W", "ignore") as child:
        yield child


def _in_a_thread(work: Callable[[], Coroutine[Any, Any, Any]]) -> Any:
    with ThreadPoolExecutor(1) as thread:
        return thread.submit(lambda: asyncio.run(work())).result(60)


@pytest.fixture(scope="module")
def server_loop() -> Iterator[asyncio.AbstractEventLoop]:
    """A loop that stays up for the module, as a server's or a notebook's does."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    asyncio.run_coroutine_threadsafe(loop.shutdown_asyncgens(), loop).result(10)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)
    loop.close()


def _ways(server_loop: asyncio.AbstractEventLoop) -> dict[str, Run]:
    return {
        "asyncio.run": lambda work: asyncio.run(work()),
        "by hand": _by_hand,
        "thread's asyncio.run": _in_a_thread,
        "uvloop": lambda work: uvloop.run(work()),
        "server loop": lambda work: asyncio.run_coroutine_threadsafe(work(), server_loop).result(60),
    }


SEQUENCES = [
    ["run", "asyncio.run", "run"],
    ["asyncio.run", "run"],
    ["asyncio.run", "asyncio.run", "by hand", "by hand", "stream", "run", "stream"],
    ["host's asyncio.run", "run", "asyncio.run"],
    ["run", "host's asyncio.run"],
    ["server loop", "thread's asyncio.run", "server loop", "uvloop", "run", "server loop", "host's asyncio.run"],
]


def _model(fake_openai: Any, key: str, streaming: bool) -> ChatOpenAI:
    return ChatOpenAI(
        model="m", base_url=fake_openai.base_url, api_key=SecretStr(key), max_retries=0, timeout=20, streaming=streaming
    )


async def _streamed_text(agent: LangGraphReactAgent) -> str:
    return "".join([chunk async for chunk in agent.arun_stream("q") if isinstance(chunk, str)])


async def _host_uses(model: ChatOpenAI) -> str:
    """The host's own use of its model on its own loop, through the model's own client, which it then closes
    (its connections belong to this loop): the agent's turns, before and after, never touch that client."""
    try:
        return str((await model.ainvoke("q")).content)
    finally:
        await model.root_async_client.close()


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("sequence", SEQUENCES, ids=[" > ".join(s) for s in SEQUENCES])
def test_agent_answers_from_each_loop_in_turn(fake_openai, server_loop, sequence, streaming) -> None:
    key = fake_openai.script(*({"text": f"answer {n}"} for n in range(len(sequence))), keep_alive=True)
    model = _model(fake_openai, key, streaming)
    agent = LangGraphReactAgent("solo", "Answer.", model=model)
    ways = _ways(server_loop)
    answers = []
    for step in sequence:
        if step == "run":
            answers.append(agent.run("q")["output"])
        elif step == "host's asyncio.run":
            answers.append(asyncio.run(_host_uses(model)))
        elif step == "stream":
            answers.append(asyncio.run(_streamed_text(agent)))
        else:
            answers.append(ways[step](lambda: agent.arun("q"))["output"])
    assert [answer.strip() for answer in answers] == [f"answer {n}" for n in range(len(sequence))]


def test_delegated_sub_agent_whose_model_the_host_uses_on_its_loop(fake_openai) -> None:
    """The host runs the sub-agent on its loop, and the parent's blocking run from a worker thread meanwhile."""
    call = {"tool": "delegate_to_sub", "args": {"query": "hi"}}
    parent_key = fake_openai.script(*[call, {"text": "parent done"}] * 3, keep_alive=True)
    sub_key = fake_openai.script(*({"text": f"sub {n}"} for n in range(5)), keep_alive=True)
    sub = LangGraphReactAgent("sub", "Answer.", model=_model(fake_openai, sub_key, False))
    parent = LangGraphReactAgent("parent", "Answer.", model=_model(fake_openai, parent_key, False), agents=[sub])

    async def host() -> list[str]:
        first = (await sub.arun("warm"))["output"]
        delegated = (await asyncio.to_thread(parent.run, "go"))["output"]
        again = (await sub.arun("again"))["output"]
        return [first, delegated, again]

    answers = asyncio.run(host())
    answers.append(parent.run("go")["output"])
    answers.append(asyncio.run(parent.arun("go"))["output"])
    assert answers == ["sub 0", "parent done", "sub 2", "parent done", "parent done"]
    sub_answers = [json.dumps(body["messages"][-1]) for body in fake_openai.requests[parent_key][1::2]]
    assert all("sub " in text and "Error" not in text for text in sub_answers), sub_answers


def test_clients_are_one_per_live_loop(fake_openai, server_loop) -> None:
    """40 loops one after another hold no client once closed; 6 loops alive at once hold 6; a long-lived
    loop keeps one."""
    key = fake_openai.script(*({"text": "a"} for _ in range(50)), keep_alive=True)
    model = _model(fake_openai, key, False)
    agent = LangGraphReactAgent("solo", "Answer.", model=model)
    for _ in range(40):
        asyncio.run(agent.arun("q"))
    assert loops_holding_a_client(model) == 0

    for _ in range(3):
        asyncio.run_coroutine_threadsafe(agent.arun("q"), server_loop).result(60)
    assert loops_holding_a_client(model) == 1

    ran, release = threading.Barrier(7), threading.Event()

    async def hold_the_loop() -> None:
        await agent.arun("q")
        await asyncio.to_thread(ran.wait, 30)
        await asyncio.to_thread(release.wait, 30)

    threads = [threading.Thread(target=asyncio.run, args=(hold_the_loop(),)) for _ in range(6)]
    for thread in threads:
        thread.start()
    ran.wait(30)
    assert loops_holding_a_client(model) == 7  # six threads' loops and the server loop
    release.set()
    for thread in threads:
        thread.join(30)
    assert loops_holding_a_client(model) == 1


DROPPING_HOST = textwrap.dedent("""
    import asyncio, gc, sys, threading, weakref
    from langchain_openai import ChatOpenAI
    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.utils.loop_chat_models import loops_holding_a_client

    model = ChatOpenAI(model="m", base_url=sys.argv[1], api_key=sys.argv[2], max_retries=0, timeout=20)
    agent = LangGraphReactAgent("solo", "Answer.", model=model)
    dropped = []

    def worker():
        loop = asyncio.new_event_loop()  # a worker's loop, dropped with its thread, never closed
        dropped.append(weakref.ref(loop))
        loop.run_until_complete(agent.arun("q"))

    for _ in range(30):
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join(60)
    async def collect():  # on a running loop, as a host's next loop runs while the dropped ones are collected
        for _ in range(3):  # a collected loop's async generators are finalized onto it first: a pass each
            gc.collect()
        # What the collection left to run here runs to its end (an error it ends with is not taken from it).
        left = asyncio.all_tasks() - {asyncio.current_task()}
        if left:
            await asyncio.wait(left, timeout=20)

    asyncio.run(collect())
    print(len(dropped), sum(ref() is not None for ref in dropped), loops_holding_a_client(model))
""")


def test_loops_a_host_drops_unclosed_are_collected_with_their_clients(fake_openai, host_process) -> None:
    """Worker threads each running a turn on a loop of their own and dropping it unclosed: the loops go, with
    their clients, and nothing is reported (in a process of its own: the test's log capture keeps what a collected
    loop logs)."""
    key = fake_openai.script(*({"text": "a"} for _ in range(30)), keep_alive=True)
    done = host_process.run(DROPPING_HOST, fake_openai.base_url, key, timeout=120)
    assert done.stdout.split() == ["30", "0", "0"], done.stderr[-2000:]
    # Silently: a dropped loop's client is not closed on it once it is closed.
    for report in ("never retrieved", "Event loop is closed", "Traceback"):
        assert report not in done.stderr + done.stdout, done.stderr[-2000:]


def test_a_client_the_host_sets_on_its_model_is_used(fake_openai) -> None:
    """A wrapper the host put in place of the model's client, and a client it swapped in later: both used."""
    key = fake_openai.script(*({"text": "a"} for _ in range(4)), keep_alive=True)
    model = _model(fake_openai, key, False)
    agent = LangGraphReactAgent("solo", "Answer.", model=model)
    server = threading.Event()

    async def turns() -> None:
        await agent.arun("q")  # the loop's own client is built
        calls = []
        completions = model.async_client

        class Counting:
            def __getattr__(self, name: str) -> Any:
                calls.append(name)
                return getattr(completions, name)

        model.async_client = Counting()
        await agent.arun("q")
        assert calls
        await model.root_async_client.close()  # the host's own client, used on this loop
        server.set()

    asyncio.run(turns())
    assert server.is_set()


def test_clients_of_dropped_models_are_closed_on_their_loop(fake_openai, server_loop) -> None:
    """30 models (distinct settings) on one long-lived loop: each one's client goes, closed, with its model."""
    models = [_model(fake_openai, fake_openai.script({"text": "a"}, keep_alive=True), False) for _ in range(30)]

    async def turns() -> list[Any]:
        clients = []
        for model in models:
            await LangGraphReactAgent("solo", "Answer.", model=model).arun("q")
            clients.append(for_running_loop(model, model).root_async_client)
        return clients

    clients = asyncio.run_coroutine_threadsafe(turns(), server_loop).result(60)
    assert all(loops_holding_a_client(model) == 1 for model in models)
    assert not any(client.is_closed() for client in clients)
    collected = [weakref.ref(model) for model in models]
    del models
    gc.collect()
    assert not any(ref() for ref in collected)
    loops_holding_a_client(_model(fake_openai, "sk-other", False))  # any next look drops them

    async def closers_ran() -> None:  # on the loop, which runs them as it gets to them
        while not all(client.is_closed() for client in clients):
            await asyncio.sleep(0.01)

    asyncio.run_coroutine_threadsafe(asyncio.wait_for(closers_ran(), 10), server_loop).result(15)


MODELS: dict[str, Callable[[], BaseChatOpenAI]] = {
    "plain": lambda: ChatOpenAI(model="m", base_url="http://127.0.0.1:9/v1", api_key=SecretStr("sk-x")),
    "key by a function": lambda: ChatOpenAI(model="m", base_url="http://127.0.0.1:9/v1", api_key=lambda: "sk-x"),
    "proxy": lambda: ChatOpenAI(
        model="m", base_url="http://127.0.0.1:9/v1", api_key=SecretStr("sk-x"), openai_proxy="http://127.0.0.1:8"
    ),
    "Azure": lambda: AzureChatOpenAI(
        azure_deployment="d", azure_endpoint="https://x.example", api_version="2024-10-21", api_key=SecretStr("k")
    ),
}


@pytest.mark.parametrize("kind", MODELS)
def test_each_loop_gets_a_client_built_from_the_models_settings(kind) -> None:
    model = MODELS[kind]()
    bound: Any = model.bind_tools([])

    async def clients() -> tuple[Any, Any]:
        first, again = for_running_loop(bound, model), for_running_loop(model, model)
        assert first.kwargs == bound.kwargs and first.bound is not model
        return first.bound.root_async_client, again.root_async_client

    (one, same), (other, _) = asyncio.run(clients()), asyncio.run(clients())
    assert one is same and one is not other and model.root_async_client not in (one, other)
    assert one.base_url == other.base_url == model.root_async_client.base_url
    assert one.api_key == model.root_async_client.api_key


def test_model_keeps_an_async_client_the_host_gave(fake_openai) -> None:
    given = httpx.AsyncClient()
    model = ChatOpenAI(model="m", base_url=fake_openai.base_url, api_key=SecretStr("sk-x"), http_async_client=given)
    bound: Any = model.bind_tools([])

    async def look() -> tuple[Any, Any]:
        return for_running_loop(model, model), for_running_loop(bound, model)

    kept_model, kept_bound = asyncio.run(look())
    assert kept_model is model and kept_bound is bound
    asyncio.run(given.aclose())


FORKING_HOST = textwrap.dedent(
    """
    import asyncio, os, sys, threading
    from langchain_openai import ChatOpenAI
    from pydantic import SecretStr
    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.utils import loop_chat_models

    model = ChatOpenAI(model="m", base_url=sys.argv[1], api_key=SecretStr(sys.argv[2]), max_retries=0, timeout=20)
    agent = LangGraphReactAgent("solo", "Answer.", model=model)

    def answers():
        return [agent.run("q")["output"], asyncio.run(agent.arun("q"))["output"]]

    print("parent", answers(), flush=True)
    # A thread holds the registry's lock as the process forks; it does not come along into the child.
    loop_chat_models._lock.acquire()
    threading.Timer(0.5, loop_chat_models._lock.release).start()
    pid = os.fork()
    if pid == 0:
        try:
            print("child", answers(), flush=True)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    print("parent", answers(), flush=True)
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_builds_clients_of_its_own(fake_openai, host_process) -> None:
    """In a process of its own (the test process is not forked); a child that hangs ends the run."""
    key = fake_openai.script(*({"text": "a"} for _ in range(6)), keep_alive=True)
    done = host_process.run(FORKING_HOST, fake_openai.base_url, key, timeout=60)
    assert done.stdout.splitlines() == [f"{side} ['a', 'a']" for side in ("parent", "child", "parent")], done.stderr
