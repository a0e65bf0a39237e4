"""A tool that runs its own agent again on the thread its run holds fails at once naming the thread, from whatever
worker thread the tool makes the call and waits for: the turn it would wait for is its own run's. A caller the
run does not wait for (another host thread) waits for its turn and gets it."""

import asyncio
import concurrent.futures
import contextlib
import contextvars
import logging
import os
import threading
import time
from collections.abc import Coroutine
from typing import Any

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from tests.unfinished_turns import ScriptedStreamingChatModel

# How long the tool waits for the inner run before it gives up and says so; a refusal comes long before.
TOOL_WAIT_SECONDS = 3
GAVE_UP = "gave up waiting"
REFUSED = "Thread 't' has a turn running that this call was started from"


def ask_again_through(way: str, agent_of: list[LangGraphReactAgent]):
    def again(query: str, config: RunnableConfig) -> str:
        try:
            return str(agent_of[0].run(query, configurable={"thread_id": config["configurable"]["thread_id"]}))
        except Exception as error:  # a plain thread's failure would be printed and lost
            return str(error)

    if way == "sync tool":
        return again
    if way == "own pool, sync tool":
        def through_own_pool(query: str, config: RunnableConfig) -> str:
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                return pool.submit(again, query, config).result(TOOL_WAIT_SECONDS)

        return through_own_pool
    if way == "joined thread, sync tool":
        def through_a_thread(query: str, config: RunnableConfig) -> str:
            said: list[str] = []
            worker = threading.Thread(target=lambda: said.append(again(query, config)))
            worker.start()
            worker.join(TOOL_WAIT_SECONDS)
            return said[0] if said else GAVE_UP

        return through_a_thread
    if way in ("futures.wait, sync tool", "as_completed, sync tool"):
        def through_a_wait_on_own_pool(query: str, config: RunnableConfig) -> str:
            pool = concurrent.futures.ThreadPoolExecutor(1)
            work = pool.submit(again, query, config)
            try:
                if way == "futures.wait, sync tool":
                    done, _ = concurrent.futures.wait([work], TOOL_WAIT_SECONDS)
                else:
                    done = set(concurrent.futures.as_completed([work], TOOL_WAIT_SECONDS))
            except TimeoutError:
                done = set()
            finally:
                pool.shutdown(wait=False)
            return work.result() if done else GAVE_UP

        return through_a_wait_on_own_pool

    async def again_from_a_worker(query: str, config: RunnableConfig) -> str:
        loop = asyncio.get_running_loop()
        if way == "run_in_executor":  # the host loop's default executor under `arun`
            return await asyncio.wait_for(loop.run_in_executor(None, again, query, config), TOOL_WAIT_SECONDS)
        if way == "gather":
            [said] = await asyncio.wait_for(asyncio.gather(loop.run_in_executor(None, again, query, config)),
                                            TOOL_WAIT_SECONDS)
            return str(said)
        if way == "asyncio.wait":
            done, _ = await asyncio.wait({loop.run_in_executor(None, again, query, config)}, timeout=TOOL_WAIT_SECONDS)
            return done.pop().result() if done else GAVE_UP
        if way == "shield":
            return await asyncio.wait_for(asyncio.shield(loop.run_in_executor(None, again, query, config)),
                                          TOOL_WAIT_SECONDS)
        if way == "asyncio.as_completed":
            try:
                [said] = [await c for c in asyncio.as_completed([loop.run_in_executor(None, again, query, config)],
                                                                timeout=TOOL_WAIT_SECONDS)]
            except TimeoutError:
                return GAVE_UP
            return str(said)
        if way == "task group":
            async with asyncio.timeout(TOOL_WAIT_SECONDS), asyncio.TaskGroup() as group:
                asking = group.create_task(asyncio.to_thread(again, query, config))
            return asking.result()
        if way == "own pool":
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                return await asyncio.wait_for(loop.run_in_executor(pool, again, query, config), TOOL_WAIT_SECONDS)
        return await asyncio.wait_for(asyncio.to_thread(again, query, config), TOOL_WAIT_SECONDS)

    return again_from_a_worker


def run_from(entry: str, agent: LangGraphReactAgent, query: str, thread: str = "t"):
    configurable = {"thread_id": thread}
    if entry == "run":
        return agent.run(query, configurable=configurable)
    if entry == "arun":
        return asyncio.run(agent.arun(query, configurable=configurable))
    if entry == "arun_stream":
        return asyncio.run(streamed(agent, query, configurable))
    return on_a_loop_run_by_hand(agent.arun(query, configurable=configurable))


def on_a_loop_run_by_hand(call: Coroutine[Any, Any, Any]) -> Any:
    """`call` on a loop run by hand, as a notebook's kernel runs one, shut down as a careful host does: a worker the
    tool went on without is cancelled and its thread waited for, so nothing is left pending when the loop closes."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(call)
    finally:
        try:
            left = asyncio.all_tasks(loop)
            for task in left:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            loop.close()


async def streamed(agent: LangGraphReactAgent, query: str, configurable: dict[str, str]) -> dict[str, object]:
    """The stream's text and the thread's messages after it, as `arun` returns them (the scripted model streams
    word by word, each with a space after it)."""
    texts = [chunk async for chunk in agent.arun_stream(query, configurable=configurable) if isinstance(chunk, str)]
    state = await agent._compiled_graph.aget_state({"configurable": configurable})
    return {"output": "".join(texts).strip(), "full_final_state": state.values}


def model_calling(tool_name: str, *answers: str) -> ScriptedStreamingChatModel:
    """A model that calls `tool_name` once, then answers each turn with the next of `answers`."""
    return ScriptedStreamingChatModel(
        replies=[
            AIMessage(content="", tool_calls=[{"name": tool_name, "args": {"query": "again"}, "id": "c1"}],
                      response_metadata={"finish_reason": "tool_calls"}),
            *(AIMessage(content=answer, response_metadata={"finish_reason": "stop"}) for answer in answers),
        ]
    )


WAYS = ["sync tool", "run_in_executor", "gather", "asyncio.wait", "shield", "asyncio.as_completed", "to_thread",
        "task group", "own pool", "own pool, sync tool", "futures.wait, sync tool", "as_completed, sync tool",
        "joined thread, sync tool"]


@pytest.mark.parametrize("entry", ["run", "arun", "loop by hand", "arun_stream"])
@pytest.mark.parametrize("way", WAYS)
def test_a_tool_running_its_agent_on_its_own_thread_from_a_worker_fails_at_once(way, entry):
    agent_of: list[LangGraphReactAgent] = []
    ask_again = tool("ask_again", description="Ask the agent again.")(ask_again_through(way, agent_of))
    agent = LangGraphReactAgent("worker", "Answer.", model=model_calling("ask_again", "Gave up."), tools=[ask_again],
                                checkpointer=InMemorySaver())
    agent_of.append(agent)
    started = time.monotonic()

    result = run_from(entry, agent, "first")

    assert time.monotonic() - started < TOOL_WAIT_SECONDS
    assert result["output"] == "Gave up."
    [tool_answer] = [m for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    assert REFUSED in tool_answer.text


def test_another_callers_turn_waits_for_a_tool_that_waits_for_its_own_worker():
    """The tool waits on a worker that does not call the agent; a host thread's turn on the thread meanwhile is
    no call of the run's: it waits, then answers, and the thread keeps both turns."""
    in_tool, let_go = threading.Event(), threading.Event()

    async def slow_lookup(query: str) -> str:
        """Look something up."""
        in_tool.set()
        found = await asyncio.get_running_loop().run_in_executor(None, let_go.wait, 10)
        return "found" if found else "nothing"

    model = model_calling("slow_lookup", "First done.", "Second done.")
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[tool(slow_lookup)],
                                checkpointer=InMemorySaver())
    answers: dict[str, object] = {}

    def first() -> None:
        answers["first"] = asyncio.run(agent.arun("first", configurable={"thread_id": "t"}))["output"]

    def second() -> None:
        answers["second"] = agent.run("second", configurable={"thread_id": "t"})["output"]

    host_threads = [threading.Thread(target=first)]
    host_threads[0].start()
    assert in_tool.wait(10)
    host_threads.append(threading.Thread(target=second))
    host_threads[1].start()
    host_threads[1].join(1.5)  # past the waiter's first looks at what the run waits for
    assert host_threads[1].is_alive() and "second" not in answers
    let_go.set()
    for thread in host_threads:
        thread.join(10)

    assert answers == {"first": "First done.", "second": "Second done."}
    state = asyncio.run(agent._compiled_graph.aget_state({"configurable": {"thread_id": "t"}}))
    humans = [m.text for m in state.values["messages"] if isinstance(m, HumanMessage)]
    assert humans == ["first", "second"]


# How long the tool's other piece of work takes: many looks at what the run waits for happen meanwhile.
OTHER_WORK_SECONDS = 0.5


def tool_that_may_stop_waiting(way: str, again, works: list[concurrent.futures.Future]):
    """A tool that starts `again` on a worker and waits in a way that another piece of work, done in a moment,
    ends first: the tool goes on without the worker's answer."""
    if way in ("futures.wait, first completed, sync tool", "as_completed, sync tool"):
        def go_on_at_the_first(query: str, config: RunnableConfig) -> str:
            pool = concurrent.futures.ThreadPoolExecutor(2)
            works.append(pool.submit(again, query, config))
            other = pool.submit(time.sleep, OTHER_WORK_SECONDS)
            if way == "as_completed, sync tool":
                next(concurrent.futures.as_completed([works[0], other]))
            else:
                concurrent.futures.wait([works[0], other], return_when=concurrent.futures.FIRST_COMPLETED)
            pool.shutdown(wait=False)
            return "went on"

        return go_on_at_the_first

    async def other_work() -> None:
        await asyncio.sleep(OTHER_WORK_SECONDS)
        if way == "gather, another fails":
            raise LookupError("nothing there")

    async def go_on_at_the_first_async(query: str, config: RunnableConfig) -> str:
        worker = asyncio.get_running_loop().run_in_executor(None, again, query, config)
        if way == "gather, another fails":
            with contextlib.suppress(LookupError):
                await asyncio.gather(worker, other_work())
        elif way == "asyncio.as_completed, another first":
            await next(asyncio.as_completed([worker, other_work()]))
        else:
            await asyncio.wait({worker, asyncio.ensure_future(other_work())}, return_when=asyncio.FIRST_COMPLETED)
        return "went on"

    return go_on_at_the_first_async


@pytest.mark.parametrize(
    "way",
    ["gather, another fails", "asyncio.wait, first completed", "asyncio.as_completed, another first",
     "futures.wait, first completed, sync tool", "as_completed, sync tool"],
)
def test_a_call_from_a_worker_the_tool_may_stop_waiting_for_waits_for_its_turn(way, monkeypatch):
    """The tool's wait for its worker may end first by other work, so the worker's call is not refused: it waits
    for the run's turn, then answers, and the thread keeps both turns."""
    from qorv_agents.utils import thread_turns

    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    agent_of: list[LangGraphReactAgent] = []
    works: list[concurrent.futures.Future] = []
    inner: list[str] = []

    def again(query: str, config: RunnableConfig) -> str:
        try:
            inner.append(str(agent_of[0].run(query, configurable={"thread_id": "t"})["output"]))
        except Exception as error:
            inner.append(str(error))
        return inner[-1]

    model = model_calling("ask_again", "Went on.", "Asked again.")
    ask_again = tool("ask_again", description="Ask the agent again.")(tool_that_may_stop_waiting(way, again, works))
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[ask_again], checkpointer=InMemorySaver())
    agent_of.append(agent)

    result = asyncio.run(agent.arun("first", configurable={"thread_id": "t"}))
    for work in works:  # the tool's own pool's worker; the loop's executor was waited for by `asyncio.run`
        work.result(10)

    assert result["output"] == "Went on."
    assert inner == ["Asked again."]
    state = asyncio.run(agent._compiled_graph.aget_state({"configurable": {"thread_id": "t"}}))
    assert [m.text for m in state.values["messages"] if isinstance(m, HumanMessage)] == ["first", "again"]


# The first ADK run of a process loads much of ADK (seconds on a loaded machine): the refusal is still far sooner.
ADK_TOOL_WAIT_SECONDS = 60


@pytest.mark.parametrize("entry", ["run", "arun"])
@pytest.mark.parametrize("way", ["run_in_executor", "own pool", "to_thread, asyncio.Event",
                                 "two workers joining threads", "own loop awaiting another loop's arun"])
def test_an_adk_tool_running_its_agent_on_its_own_session_from_a_worker_fails_at_once(way, entry):
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent
    from tests.adk_agent.adk_model_sources import scripted_model_name
    from tests.unfinished_turns import Turn

    inner: list[str] = []
    agent_of: list[GoogleADKAgent] = []

    def again(query: str) -> str:
        inner.append(str(agent_of[0].run(query, session_id="t")))
        return inner[-1]

    async def ask_again(query: str) -> str:
        """Ask the agent again."""
        loop = asyncio.get_running_loop()
        if way == "run_in_executor":
            return await asyncio.wait_for(loop.run_in_executor(None, again, query), ADK_TOOL_WAIT_SECONDS)
        if way == "to_thread, asyncio.Event":  # the worker carries the run's context; its wait is not seen
            said = asyncio.Event()
            asyncio.ensure_future(asyncio.to_thread(lambda: (again(query), loop.call_soon_threadsafe(said.set))))
            await asyncio.wait_for(said.wait(), ADK_TOOL_WAIT_SECONDS)
            return inner[-1]
        if way == "own loop awaiting another loop's arun":
            other_loop = asyncio.new_event_loop()
            serving = threading.Thread(target=other_loop.run_forever, daemon=True)
            serving.start()

            async def on_the_other_loop() -> None:
                call = agent_of[0].arun(query, session_id="t")
                inner.append(str(await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(call, other_loop))))

            try:
                await asyncio.wait_for(loop.run_in_executor(None, asyncio.run, on_the_other_loop()),
                                       ADK_TOOL_WAIT_SECONDS)
            finally:
                other_loop.call_soon_threadsafe(other_loop.stop)
                await asyncio.to_thread(serving.join, ADK_TOOL_WAIT_SECONDS)
                if not serving.is_alive():
                    other_loop.close()
            return inner[-1]
        if way == "two workers joining threads":
            def joining() -> None:
                thread = threading.Thread(target=again, args=(query,))
                thread.start()
                thread.join()

            workers = asyncio.gather(*(loop.run_in_executor(None, joining) for _ in range(2)))
            await asyncio.wait_for(workers, ADK_TOOL_WAIT_SECONDS)
            return inner[-1]
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return await asyncio.wait_for(loop.run_in_executor(pool, again, query), ADK_TOOL_WAIT_SECONDS)

    model = scripted_model_name([Turn("tool_calls", tool="ask_again", args={"query": "again"}),
                                 Turn("stop", text="Gave up.")])
    agent = GoogleADKAgent("worker", "Answer.", model, tools=[ask_again])
    agent_of.append(agent)
    started = time.monotonic()

    result = agent.run("first", session_id="t") if entry == "run" else asyncio.run(agent.arun("first", session_id="t"))

    assert time.monotonic() - started < ADK_TOOL_WAIT_SECONDS / 2
    assert result["output"] == "Gave up."
    assert len(inner) == (2 if way.startswith("two") else 1)
    assert all(REFUSED in answer for answer in inner), inner


# How long the work beside many workers takes: the workers' calls look meanwhile.
SHORT_WORK_SECONDS = 0.2
# Long past every answer and refusal of the table below: a row still waiting then hangs.
ROW_LIMIT_SECONDS = 20
ANSWERED = "Asked again."

# Each worker's call is refused where the tool's wait can end only with it (the other work is another call waiting
# for the same turn, or ended already where the wait needs all), and waits for the run's turn and answers where
# other work ends the tool's wait first ("gather" is the sync tool's wait for all completed, which a failure does not
# end). Two workers in a first-completed wait: the first refused ends the wait, so the other may still be refused
# (both looked at once) or answer.
EITHER = {"refused", "answered"}
OUTCOMES = {
    "one worker": {"*": [{"refused"}]},
    "two workers": {"gather": [{"refused"}, {"refused"}], "*": [{"refused"}, EITHER]},
    "worker + work that ends": {"gather": [{"refused"}], "first exception": [{"refused"}], "*": [{"answered"}]},
    "worker + work that fails": {"gather, sync": [{"refused"}], "*": [{"answered"}]},
}
WAIT_SHAPES = ["gather", "first completed", "first exception", "as_completed"]


def asking_again(agent_of: list[LangGraphReactAgent], inner: list[str]):
    """A worker's call of the agent on thread 't': notes whether it answered or was refused."""
    def again(query: str) -> str:
        try:
            answer = str(agent_of[0].run(query, configurable={"thread_id": "t"})["output"])
        except Exception as error:
            answer = str(error)
        # (A worker carrying a stream's context streams the inner run's answer word by word.)
        inner.append("answered" if answer.strip() == ANSWERED else "refused" if REFUSED in answer else answer)
        return answer

    return again


def looks_leaving_a_call_waiting(monkeypatch, calls: int = 1) -> threading.Event:
    """Set once looks at `calls` workers' calls have decided that each waits for its turn (not refused, nor still
    deciding)."""
    from qorv_agents.utils.thread_turns import ThreadTurns

    decided = threading.Event()
    waiting: set[int] = set()
    look = ThreadTurns._refuse_waits_from_its_tools

    def looking(self: ThreadTurns, key: Any, waiter: Any, deciding_until: float | None, everyone: bool) -> bool:
        still_deciding = look(self, key, waiter, deciding_until, everyone)
        if not still_deciding and waiter.queued:
            waiting.add(id(waiter))
            if len(waiting) >= calls:
                decided.set()
        return still_deciding

    monkeypatch.setattr(ThreadTurns, "_refuse_waits_from_its_tools", looking)
    return decided


def tool_waiting_on_workers(shape: str, tool_kind: str, workers: str, again, inner: list[str],
                            decided: threading.Event):
    """A tool that hands `again` to one or two workers (with other work beside it) and waits for them in `shape`."""
    async def short_work() -> str:
        # Ends only once the worker's call is decided (refused, or left waiting for the turn), however slow the
        # machine: a call looked at only after the tool went on is not seen beside this work.
        deadline = time.monotonic() + ROW_LIMIT_SECONDS
        while not inner and not decided.is_set() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        if workers == "worker + work that fails":
            raise LookupError("nothing there")
        return "other"

    def short_sync_work() -> str:
        return asyncio.run(short_work())

    def worker(query: str) -> asyncio.Future[str]:
        if tool_kind == "async tool, to_thread":  # the worker carries the run's context
            return asyncio.ensure_future(asyncio.to_thread(again, query))
        return asyncio.get_running_loop().run_in_executor(None, again, query)

    async def wait_async(query: str, config: RunnableConfig) -> str:
        works = [worker(query), worker(query) if workers == "two workers" else asyncio.ensure_future(short_work())]
        # Read, so that a failure the tool no longer waits for is not reported as never retrieved.
        works[1].add_done_callback(lambda work: work.cancelled() or work.exception())
        if workers == "one worker":
            works.pop().cancel()
        with contextlib.suppress(LookupError):
            if shape == "gather":
                await asyncio.gather(*works)
            elif shape == "as_completed":
                await next(asyncio.as_completed(works))
            else:
                when = asyncio.FIRST_COMPLETED if shape == "first completed" else asyncio.FIRST_EXCEPTION
                await asyncio.wait(works, return_when=when)
        return "went on"

    def wait_sync(query: str, config: RunnableConfig) -> str:
        pool = concurrent.futures.ThreadPoolExecutor(2)
        works = [pool.submit(again, query)]
        if workers != "one worker":
            works.append(pool.submit(again, query) if workers == "two workers" else pool.submit(short_sync_work))
        if shape == "as_completed":
            next(concurrent.futures.as_completed(works))
        else:
            when = {"gather": concurrent.futures.ALL_COMPLETED, "first completed": concurrent.futures.FIRST_COMPLETED,
                    "first exception": concurrent.futures.FIRST_EXCEPTION}[shape]
            concurrent.futures.wait(works, return_when=when)
        pool.shutdown(wait=False)
        return "went on"

    return wait_sync if tool_kind == "sync tool, own pool" else wait_async


@pytest.mark.parametrize("entry", ["run", "arun", "arun_stream", "loop by hand", "host thread"])
@pytest.mark.parametrize("workers", list(OUTCOMES))
@pytest.mark.parametrize("shape", WAIT_SHAPES)
@pytest.mark.parametrize("tool_kind", ["async tool, run_in_executor", "async tool, to_thread", "sync tool, own pool"])
def test_a_tool_waiting_on_workers_that_run_its_agent_on_its_thread_never_hangs(tool_kind, shape, workers, entry,
                                                                                 monkeypatch):
    """Every worker's call on the run's own thread is refused at once or answers once the run has ended, and the run
    answers: a worker that itself waits for the turn never counts as work that may end the tool's wait."""
    from qorv_agents.utils import thread_turns

    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    again = asking_again(agent_of, inner)
    model = model_calling("ask_again", "Went on.", *[ANSWERED] * 2)
    ask_again = tool("ask_again", description="Ask the agent again.")(
        tool_waiting_on_workers(shape, tool_kind, workers, again, inner, looks_leaving_a_call_waiting(monkeypatch)))
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[ask_again], checkpointer=InMemorySaver())
    agent_of.append(agent)
    outcome: dict[str, Any] = {}

    def host() -> None:
        outcome["result"] = run_from("arun" if entry == "host thread" else entry, agent, "first")

    host_thread = threading.Thread(target=host, daemon=True)
    host_thread.start()
    host_thread.join(ROW_LIMIT_SECONDS)
    outcomes = OUTCOMES[workers]
    sync = tool_kind.startswith("sync")
    expected = outcomes.get(f"{shape}, sync" if sync else shape) or outcomes.get(shape) or outcomes["*"]
    deadline = time.monotonic() + ROW_LIMIT_SECONDS
    while len(inner) < len(expected) and time.monotonic() < deadline:
        time.sleep(0.01)

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {inner}"
    assert outcome["result"]["output"] == "Went on."
    assert len(inner) == len(expected), f"inner calls still waiting: {inner}"
    assert all(said in allowed for said, allowed in zip(sorted(inner, reverse=True), expected)), inner


# One past the host loop's default pool (as asyncio's default executor sizes it): the last worker starts only once
# another has ended.
PAST_THE_POOL = min(32, (os.cpu_count() or 1) + 4) + 1
# Far below one look per worker at the shipped interval (40 workers refused one per second took 12 s and more).
MANY_WORKERS_LIMIT_SECONDS = 6


def tool_waiting_unseen(way: str, again):
    """A tool that hands `again` to workers carrying its run's context and waits for them in a way no look sees
    (or beside work that ends, where the workers are many); each worker's call is refused at once, not waiting for
    the turn of the run that waits for it."""
    async def wait_async(query: str, config: RunnableConfig) -> str:
        loop = asyncio.get_running_loop()
        if way == "asyncio.Event":
            said = asyncio.Event()
            asyncio.ensure_future(asyncio.to_thread(lambda: (again(query), loop.call_soon_threadsafe(said.set))))
            await said.wait()  # no time limit, as a host would write it
        elif way == "asyncio.Queue":
            answers: asyncio.Queue[str] = asyncio.Queue()
            asyncio.ensure_future(asyncio.to_thread(lambda: loop.call_soon_threadsafe(answers.put_nowait,
                                                                                      again(query))))
            await answers.get()
        else:
            workers = PAST_THE_POOL if way == "gather, one past the pool" else 40
            await asyncio.gather(*(asyncio.to_thread(again, query) for _ in range(workers)),
                                 asyncio.sleep(SHORT_WORK_SECONDS))
        return "went on"

    def wait_on_a_thread(query: str, config: RunnableConfig) -> str:
        said = threading.Event()

        def ask_and_say() -> None:
            again(query)
            said.set()

        # A thread started in a copy of the tool's context carries its run's.
        threading.Thread(target=contextvars.copy_context().run, args=(ask_and_say,)).start()
        said.wait()
        return "went on"

    return wait_on_a_thread if way == "threading.Event, sync tool" else wait_async


@pytest.mark.parametrize("entry", ["run", "arun", "arun_stream", "loop by hand"])
@pytest.mark.parametrize("way", ["asyncio.Event", "asyncio.Queue", "threading.Event, sync tool",
                                 "gather, one past the pool", "gather, 40 workers"])
def test_a_worker_carrying_its_runs_context_waited_for_unseen_is_refused_at_once(way, entry):
    """At the shipped interval between looks: every worker's call on the run's own thread fails naming it, the
    many together, and the run answers."""
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    again = asking_again(agent_of, inner)
    ask_again = tool("ask_again", description="Ask the agent again.")(tool_waiting_unseen(way, again))
    agent = LangGraphReactAgent("worker", "Answer.", model=model_calling("ask_again", "Went on."), tools=[ask_again],
                                checkpointer=InMemorySaver())
    agent_of.append(agent)
    outcome: dict[str, Any] = {}
    started = time.monotonic()
    host_thread = threading.Thread(target=lambda: outcome.update(result=run_from(entry, agent, "first")), daemon=True)
    host_thread.start()
    host_thread.join(ROW_LIMIT_SECONDS)

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {len(inner)}"
    assert time.monotonic() - started < MANY_WORKERS_LIMIT_SECONDS
    assert outcome["result"]["output"] == "Went on."
    workers = {"gather, one past the pool": PAST_THE_POOL, "gather, 40 workers": 40}.get(way, 1)
    assert inner == ["refused"] * workers


def tool_filling_pools(case: str, again, agent_of: list[LangGraphReactAgent], inner: list[str]):
    """A tool whose workers each run the agent on the run's own thread and hold a pool thread while they wait:
    `first completed` goes on beside them after short work (the run then needs a thread of the full pool for its next
    model call); the others wait for all of them, each worker waiting in turn on a pool of its own (`nested`), on a
    thread it joins, on a pool of two threads waiting on another pool of two, or on `arun` on a loop of its own."""
    kind, count = case.split(" x ")
    workers = PAST_THE_POOL if count == "pool + 1" else int(count)

    async def again_on_its_loop(query: str) -> None:
        try:
            await agent_of[0].arun(query, configurable={"thread_id": "t"})
            inner.append("answered")
        except Exception as error:
            inner.append("refused" if REFUSED in str(error) else str(error))

    def serving(other_loop: asyncio.AbstractEventLoop) -> None:
        other_loop.run_forever()
        other_loop.close()

    def joining(query: str) -> None:
        thread = threading.Thread(target=again, args=(query,))
        thread.start()
        thread.join()

    async def wait_on_workers(query: str, config: RunnableConfig) -> str:
        loop = asyncio.get_running_loop()
        if kind in ("joined thread", "two pools", "other loop"):
            first, second = concurrent.futures.ThreadPoolExecutor(2), concurrent.futures.ThreadPoolExecutor(2)
            other_loop = asyncio.new_event_loop()
            threading.Thread(target=serving, args=(other_loop,), daemon=True).start()
            work = {
                "joined thread": lambda: joining(query),
                "two pools": lambda: first.submit(lambda: second.submit(again, query).result()).result(),
                "other loop": lambda: asyncio.run_coroutine_threadsafe(again_on_its_loop(query), other_loop).result(),
            }[kind]
            try:
                await asyncio.gather(*(loop.run_in_executor(None, work) for _ in range(workers)))
            finally:
                first.shutdown(wait=False)
                second.shutdown(wait=False)
                other_loop.call_soon_threadsafe(other_loop.stop)
        elif kind == "nested":
            inner_pool = concurrent.futures.ThreadPoolExecutor(4)
            try:
                await asyncio.gather(*(loop.run_in_executor(None, lambda: inner_pool.submit(again, query).result())
                                       for _ in range(workers)))
            finally:
                inner_pool.shutdown(wait=False)
        else:
            works = [asyncio.ensure_future(asyncio.to_thread(again, query)) for _ in range(workers)]
            await asyncio.wait([*works, asyncio.ensure_future(asyncio.sleep(SHORT_WORK_SECONDS))],
                               return_when=asyncio.FIRST_COMPLETED)
        return "went on"

    return wait_on_workers


@pytest.mark.parametrize("entry", ["run", "arun", "loop by hand"])
@pytest.mark.parametrize(
    ("pool_size", "case"),
    [(1, "first completed x 2"), (4, "first completed x 4"), (4, "first completed x 5"),
     (None, "first completed x pool + 1"), (None, "nested x 2"), (None, "nested x 5"),
     (None, "joined thread x 1"), (None, "joined thread x 5"), (None, "two pools x 6"),
     (None, "other loop x 1"), (None, "other loop x 3")],
)
def test_workers_holding_every_pool_thread_while_they_wait_for_the_turn_never_hang(pool_size, case, entry):
    """The run answers and every worker's call answers or is refused, however many of the host loop's pool threads
    the workers hold while they wait for the run's turn (`pool_size`: the host loop's default pool; the blocking
    calls' own pool under `run`), and through a pool of the workers' own."""
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    again = asking_again(agent_of, inner)
    workers = PAST_THE_POOL if case.endswith("pool + 1") else int(case.rsplit(" ", 1)[1])
    model = model_calling("ask_again", "Went on.", *[ANSWERED] * workers)
    ask_again = tool("ask_again", description="Ask the agent again.")(tool_filling_pools(case, again, agent_of, inner))
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[ask_again], checkpointer=InMemorySaver())
    agent_of.append(agent)
    outcome: dict[str, Any] = {}

    async def on_a_pool_of(size: int | None) -> Any:
        if size is not None:
            asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(size))
        return await agent.arun("first", configurable={"thread_id": "t"})

    def host() -> None:
        if entry == "run":
            outcome["result"] = agent.run("first", configurable={"thread_id": "t"})
        elif entry == "arun":
            outcome["result"] = asyncio.run(on_a_pool_of(pool_size))
        else:
            outcome["result"] = on_a_loop_run_by_hand(on_a_pool_of(pool_size))

    host_thread = threading.Thread(target=host, daemon=True)
    host_thread.start()
    host_thread.join(ROW_LIMIT_SECONDS)
    deadline = time.monotonic() + ROW_LIMIT_SECONDS
    while len(inner) < workers and time.monotonic() < deadline:
        time.sleep(0.01)

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {inner}"
    assert outcome["result"]["output"] == "Went on."
    assert len(inner) == workers, f"inner calls still waiting: {inner}"
    assert set(inner) <= ({"refused", "answered"} if case.startswith("first completed") else {"refused"}), inner


def asking_by(call: str, agent_of: list[LangGraphReactAgent], outputs: list[str]):
    """A worker's call of the agent on thread 't' by `run` or `asyncio.run(arun)`: notes its answer or failure."""
    def again(query: str) -> None:
        configurable = {"thread_id": "t"}
        try:
            if call == "run":
                result = agent_of[0].run(query, configurable=configurable)
            else:
                result = asyncio.run(agent_of[0].arun(query, configurable=configurable))
            outputs.append(str(result["output"]))
        except Exception as error:  # a plain thread's failure would be printed and lost
            outputs.append(f"failed: {error}")

    return again


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("call", ["run", "arun"])
@pytest.mark.parametrize("way", ["to_thread", "run_in_executor", "plain thread"])
def test_workers_a_tool_went_on_without_answer_each_with_its_own_reply_once_the_run_ended(way, call, workers,
                                                                                          monkeypatch):
    """A tool starts workers that run its agent on the run's own thread and goes on without them: each call waits for
    the run to end, then answers with its own reply, and the thread keeps every question and its answer, where the
    model hands back one reply id for every worker's turn (a reply under an id the thread holds would replace the
    earlier message, and its turn report its own question)."""
    agent_of: list[LangGraphReactAgent] = []
    outputs: list[str] = []
    decided = looks_leaving_a_call_waiting(monkeypatch, workers)
    again = asking_by(call, agent_of, outputs)

    async def beside() -> None:
        # Other work, ending once every worker's call waits for its turn: the tool goes on before they answer.
        deadline = time.monotonic() + ROW_LIMIT_SECONDS
        while not decided.is_set() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    async def ask_again(query: str) -> str:
        """Ask the agent again."""
        loop = asyncio.get_running_loop()
        started: list[asyncio.Future[None]] = []
        for _ in range(workers):
            if way == "plain thread":
                threading.Thread(target=again, args=(query,), daemon=True).start()
            else:
                started.append(asyncio.ensure_future(asyncio.to_thread(again, query)) if way == "to_thread"
                               else loop.run_in_executor(None, again, query))
        await asyncio.wait([*started, asyncio.ensure_future(beside())], return_when=asyncio.FIRST_COMPLETED)
        return "went on"

    answers = [f"Answer {number}." for number in range(workers)]
    model = ScriptedStreamingChatModel(replies=[
        AIMessage(content="", tool_calls=[{"name": "ask_again", "args": {"query": "again"}, "id": "c1"}],
                  response_metadata={"finish_reason": "tool_calls"}),
        AIMessage(content="Went on.", response_metadata={"finish_reason": "stop"}),
        *(AIMessage(content=answer, id="one-id", response_metadata={"finish_reason": "stop"}) for answer in answers),
    ])
    saver = InMemorySaver()
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[tool(ask_again)], checkpointer=saver)
    agent_of.append(agent)

    assert run_from("arun", agent, "first")["output"] == "Went on."
    deadline = time.monotonic() + ROW_LIMIT_SECONDS
    while len(outputs) < workers and time.monotonic() < deadline:
        time.sleep(0.01)

    assert sorted(outputs) == answers
    saved = saver.get_tuple({"configurable": {"thread_id": "t", "checkpoint_ns": ""}})
    thread = [(type(m).__name__, m.text) for m in saved.checkpoint["channel_values"]["messages"]]
    first_turn = [("HumanMessage", "first"), ("AIMessage", ""), ("ToolMessage", "went on"), ("AIMessage", "Went on.")]
    later_turns = [turn for answer in answers for turn in (("HumanMessage", "again"), ("AIMessage", answer))]
    assert thread == first_turn + later_turns


def run_on_a_host_thread(ask_again, agent_of: list[LangGraphReactAgent],
                         entry: str) -> tuple[threading.Thread, dict[str, Any]]:
    """The agent with the tool `ask_again`, which it calls once, then answering 'Went on.' and 'Asked again.', run
    from `entry` on a host thread waited for at most `ROW_LIMIT_SECONDS`: the thread and the run's result."""
    model = model_calling("ask_again", "Went on.", ANSWERED)
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[tool(ask_again)], checkpointer=InMemorySaver())
    agent_of.append(agent)
    outcome: dict[str, Any] = {}
    host_thread = threading.Thread(target=lambda: outcome.update(result=run_from(entry, agent, "first")), daemon=True)
    host_thread.start()
    host_thread.join(ROW_LIMIT_SECONDS)
    return host_thread, outcome


@pytest.mark.parametrize("entry", ["run", "arun", "loop by hand"])
@pytest.mark.parametrize("worker", ["run_in_executor", "own pool"])
def test_a_worker_awaiting_another_loops_arun_under_its_own_loop_is_refused_at_once(worker, entry):
    """The tool's worker runs a loop of its own (`asyncio.run`) that awaits, through `asyncio.wrap_future`, the agent's
    `arun` on the run's own thread on another loop's thread: the tool waits for that worker, so the call is refused
    and the run answers."""
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    other_loop = asyncio.new_event_loop()
    serving = threading.Thread(target=other_loop.run_forever, daemon=True)
    serving.start()

    async def on_the_other_loop(query: str) -> str:
        call = agent_of[0].arun(query, configurable={"thread_id": "t"})
        return str((await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(call, other_loop)))["output"])

    def again(query: str) -> None:
        try:
            inner.append(asyncio.run(on_the_other_loop(query)))
        except Exception as error:
            inner.append("refused" if REFUSED in str(error) else str(error))

    async def ask_again(query: str) -> str:
        """Ask the agent again."""
        loop = asyncio.get_running_loop()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            await loop.run_in_executor(pool if worker == "own pool" else None, again, query)
        return "went on"

    try:
        host_thread, outcome = run_on_a_host_thread(ask_again, agent_of, entry)
    finally:
        other_loop.call_soon_threadsafe(other_loop.stop)
        serving.join(ROW_LIMIT_SECONDS)
        if not serving.is_alive():
            other_loop.close()

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {inner}"
    assert outcome["result"]["output"] == "Went on."
    assert inner == ["refused"]


@pytest.mark.parametrize("entry", ["run", "arun", "loop by hand"])
def test_a_worker_carrying_its_runs_context_not_seen_waited_for_is_refused_saying_so(entry):
    """A tool starts `asyncio.to_thread` without awaiting it and goes on with other work: nothing shows the run
    waiting for the worker's call, so its refusal says the run may wait for it unseen, never that it does."""
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    again = asking_by("run", agent_of, inner)

    async def ask_again(query: str) -> str:
        """Ask the agent again."""
        asyncio.ensure_future(asyncio.to_thread(again, query))
        deadline = time.monotonic() + ROW_LIMIT_SECONDS
        while not inner and time.monotonic() < deadline:  # other work, still under way as the call is made
            await asyncio.sleep(0.01)
        return "went on"

    host_thread, outcome = run_on_a_host_thread(ask_again, agent_of, entry)

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {inner}"
    assert outcome["result"]["output"] == "Went on."
    [said] = inner
    assert REFUSED in said and "may be waiting for this call in a way not seen" in said, said
    assert "which waits for this call" not in said


# A tool's waits for a thread of its own that runs its agent on the run's own thread, which no look can see.
UNSEEN_WAITS = ["helper thread, polls is_alive", "own pool future, polls done()", "thread sets an event"]


@pytest.mark.parametrize("entry", ["run", "arun", "loop by hand"])
@pytest.mark.parametrize("case", UNSEEN_WAITS)
def test_a_call_waiting_long_for_a_turn_whose_run_may_wait_for_it_unseen_is_named_in_a_warning(case, entry,
                                                                                               monkeypatch):
    """The tool waits for its worker's call in a way no look sees: the call waits for the run's turn, and a warning
    names it (its thread and OS thread) and the turn it waits for; here the tool stops waiting on that word, and the
    call answers once the run has ended."""
    from qorv_agents.utils import thread_turns

    monkeypatch.setattr(thread_turns, "LONG_WAIT_WARNING_SECONDS", 0.3)
    warned = threading.Event()
    said: list[str] = []

    class Noting(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "has waited" in record.getMessage():
                said.append(record.getMessage())
                warned.set()

    handler = Noting(logging.WARNING)
    logging.getLogger(thread_turns.__name__).addHandler(handler)
    agent_of: list[LangGraphReactAgent] = []
    inner: list[str] = []
    again = asking_by("run", agent_of, inner)

    def ask_again(query: str) -> str:
        """Ask the agent again."""
        deadline = time.monotonic() + ROW_LIMIT_SECONDS
        if case == "thread sets an event":
            done = threading.Event()
            threading.Thread(target=lambda: (again(query), done.set()), name="asker", daemon=True).start()
            while not done.wait(0.01) and not warned.is_set() and time.monotonic() < deadline:
                pass
            return "went on"
        if case == "helper thread, polls is_alive":
            worker = threading.Thread(target=again, args=(query,), name="asker", daemon=True)
            worker.start()
            while worker.is_alive() and not warned.is_set() and time.monotonic() < deadline:
                time.sleep(0.01)
            return "went on"
        pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="asker")
        future = pool.submit(again, query)
        while not future.done() and not warned.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        pool.shutdown(wait=False)
        return "went on"

    try:
        host_thread, outcome = run_on_a_host_thread(ask_again, agent_of, entry)
        deadline = time.monotonic() + ROW_LIMIT_SECONDS
        while not inner and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        logging.getLogger(thread_turns.__name__).removeHandler(handler)

    assert not host_thread.is_alive(), f"the run still waits; inner calls so far: {inner}"
    assert outcome["result"]["output"] == "Went on."
    [warning] = said
    assert warning.startswith("A call on thread 't' (from OS threads ") and "'asker" in warning, warning
    assert "for the turn running there" in warning and "another thread id" in warning, warning
    assert inner == [ANSWERED]
