"""`to_a2a`: which executor serves which agent, and what the built application holds."""

import asyncio
import collections
import concurrent.futures
import contextlib
import copy
import dataclasses
import datetime
import decimal
import enum
import functools
import logging
import sqlite3
import threading
import types
import uuid
import weakref
from unittest.mock import AsyncMock

import httpx
import pytest
from a2a.server.tasks import InMemoryTaskStore, TaskStore
from a2a.types import AgentCard, Task, TaskState, TaskStatus
from a2a.utils.errors import ServerError
from fastapi import FastAPI
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Mount, Route

from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor
from qorv_agents.a2a.server.task_store import (
    _WORK_MOST,
    AnsweringTaskStore,
    InitializedOnceTaskStore,
    initialized_once,
)
from qorv_agents.agent import BaseAgent, GoogleADKAgent, LangChainAgent, LangGraphAgent, LangGraphReactAgent
from qorv_agents.agent.base_agent import AGENT_EXECUTOR_MAPPING
from qorv_agents.exceptions import AgentKindError


@pytest.fixture
def card(agent_card) -> AgentCard:
    return agent_card("weather", "http://127.0.0.1:1/")


def request_handler_of(app: Starlette):
    """The A2A SDK request handler behind the application's protocol route."""
    [endpoint] = {route.endpoint.__self__ for route in app.routes if hasattr(route.endpoint, "__self__")}
    return endpoint.handler.request_handler


class MyAgent(LangGraphReactAgent):
    pass


class MyChatAgent(LangChainAgent):
    pass


class MyADKAgent(GoogleADKAgent):
    pass


class PlainAgent(BaseAgent):
    def run(self, query, **kwargs):
        return {"output": query}

    async def arun(self, query, **kwargs):
        return {"output": query}

    async def arun_stream(self, query, **kwargs):
        yield query

    def register_a2a_agents(self, agents):
        return None


def graph(kind):
    return lambda: kind(name="a", instruction="i")


def adk(kind):
    return lambda: kind(name="a", instruction="i", model="gemini-2.0-flash")


def test_executor_table():
    assert AGENT_EXECUTOR_MAPPING == {
        "LangGraphReactAgent": LangGraphA2AExecutor,
        "LangGraphAgent": LangGraphA2AExecutor,
        "LangChainAgent": LangGraphA2AExecutor,
        "GoogleADKAgent": GoogleADKExecutor,
    }


@pytest.mark.parametrize(
    ("make_agent", "executor_type"),
    [
        pytest.param(graph(LangGraphReactAgent), LangGraphA2AExecutor, id="react"),
        pytest.param(graph(LangGraphAgent), LangGraphA2AExecutor, id="react-other-name"),
        pytest.param(graph(LangChainAgent), LangGraphA2AExecutor, id="react-third-name"),
        pytest.param(adk(GoogleADKAgent), GoogleADKExecutor, id="adk"),
        pytest.param(graph(MyAgent), LangGraphA2AExecutor, id="subclass-of-react"),
        pytest.param(graph(MyChatAgent), LangGraphA2AExecutor, id="subclass-of-other-name"),
        pytest.param(adk(MyADKAgent), GoogleADKExecutor, id="subclass-of-adk"),
    ],
)
def test_the_nearest_known_agent_class_picks_the_executor(card, make_agent, executor_type):
    agent = make_agent()

    handler = request_handler_of(agent.to_a2a(card))

    executor = handler.agent_executor
    assert type(executor) is executor_type
    assert executor.agent is agent
    assert executor._active_tasks == {} and executor._processed_artifacts == {}


@pytest.mark.parametrize("options", [{}, {"request_handler": object()}], ids=["default-handler", "given-handler"])
def test_an_agent_of_no_known_kind_is_a_key_error_naming_its_class(card, options):
    with pytest.raises(KeyError, match="^No A2A executor for agent class 'PlainAgent'$") as raised:
        PlainAgent(name="a", instruction="i").to_a2a(card, **options)
    assert isinstance(raised.value, AgentKindError)


@pytest.mark.parametrize(
    ("executor_type", "make_agent", "message"),
    [
        pytest.param(
            LangGraphA2AExecutor,
            adk(GoogleADKAgent),
            "Expected langgraph_agent_instance to be BaseLangGraphAgent, got GoogleADKAgent",
            id="graph-executor-adk-agent",
        ),
        pytest.param(
            GoogleADKExecutor,
            graph(LangGraphReactAgent),
            "Expected agent to be GoogleADKAgent, got LangGraphReactAgent",
            id="adk-executor-graph-agent",
        ),
        pytest.param(
            LangGraphA2AExecutor,
            object,
            "Expected langgraph_agent_instance to be BaseLangGraphAgent, got object",
            id="graph-executor-object",
        ),
        pytest.param(GoogleADKExecutor, lambda: None, "Expected agent to be GoogleADKAgent, got NoneType", id="none"),
    ],
)
def test_executors_refuse_other_agents(executor_type, make_agent, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        executor_type(make_agent())


def test_given_task_store_and_extra_routes_are_used(card):
    store = InMemoryTaskStore()
    extra = [Route("/health", lambda r: JSONResponse({})), Route("/ready", lambda r: JSONResponse({}))]

    app = LangGraphReactAgent("a", "i").to_a2a(card, task_store=store, routes=extra)
    plain = LangGraphReactAgent("a", "i").to_a2a(card, routes=[])

    assert request_handler_of(app).task_store.store is store  # read through the served view
    assert [route.path for route in app.routes][-2:] == ["/health", "/ready"]
    assert [route.path for route in plain.routes] == [route.path for route in app.routes][:-2]


def test_two_applications_of_one_agent_have_their_own_executors(card):
    agent = LangGraphReactAgent("a", "i")

    first, second = (request_handler_of(agent.to_a2a(card)) for _ in range(2))

    assert first.agent_executor is not second.agent_executor
    assert first.agent_executor.agent is second.agent_executor.agent is agent


async def test_served_application_publishes_the_card(card):
    app = LangGraphReactAgent("a", "i").to_a2a(card)
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        response = await client.get("/.well-known/agent.json")
    assert response.status_code == 200
    assert AgentCard.model_validate(response.json()) == card


@pytest.mark.parametrize(
    "make_agent", [adk(GoogleADKAgent), lambda: LangGraphReactAgent("a", "i")], ids=["adk", "graph"]
)
@pytest.mark.parametrize("seconds", [0, -1, float("inf"), float("nan"), True, "60", None])
def test_an_unusable_sign_in_timeout_is_refused_naming_the_setting(card, make_agent, seconds):
    with pytest.raises(ValueError, match="^sign_in_timeout_seconds must be a number of seconds above 0, got "):
        make_agent().to_a2a(card, sign_in_timeout_seconds=seconds)



@pytest.mark.parametrize(
    "make_agent", [adk(GoogleADKAgent), lambda: LangGraphReactAgent("a", "i")], ids=["adk", "graph"]
)
@pytest.mark.parametrize(
    ("store", "shown"),
    [
        ("sqlite:///tasks.db", "str"),
        (b"sqlite:///tasks.db", "bytes"),
        ({"url": "sqlite:///tasks.db"}, "dict"),
        (42, "int"),
        (object(), "object"),
        (InMemoryTaskStore, "the class InMemoryTaskStore"),
    ],
)
def test_a_task_store_that_is_no_store_is_refused_at_build_naming_the_setting(card, make_agent, store, shown):
    with pytest.raises(TypeError, match=f"^task_store must be a task store \\(with save, get and delete\\), got {shown}$"):
        make_agent().to_a2a(card, task_store=store)


class StoreWithoutTheBaseClass:
    async def save(self, task, context=None): ...
    async def get(self, task_id, context=None): ...
    async def delete(self, task_id, context=None): ...


@pytest.mark.parametrize(
    "make_agent", [adk(GoogleADKAgent), lambda: LangGraphReactAgent("a", "i")], ids=["adk", "graph"]
)
def test_task_store_none_is_the_default_store_and_a_store_without_the_base_class_is_used(card, make_agent):
    from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore

    def innermost(view):  # under the served views (an ADK agent's adds one for its sign-ins)
        while hasattr(view, "store"):
            view = view.store
        return view

    store = StoreWithoutTheBaseClass()
    with_none = request_handler_of(make_agent().to_a2a(card, task_store=None)).task_store
    duck = request_handler_of(make_agent().to_a2a(card, task_store=store)).task_store

    assert type(innermost(with_none)) is BoundedInMemoryTaskStore
    assert innermost(duck) is store


class SyncGetStore(InMemoryTaskStore):
    def get(self, task_id, context=None):  # type: ignore[override]
        return None


class SyncSaveStore(StoreWithoutTheBaseClass):
    def save(self, task, context=None):
        return None


class SyncDeleteStore(StoreWithoutTheBaseClass):
    @staticmethod
    def delete(task_id, context=None):
        return None


def passing_on(method):
    """A decorator whose plain wrapper returns the coroutine of the async method it wraps."""

    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        return method(*args, **kwargs)

    return wrapper


class DecoratedStore(StoreWithoutTheBaseClass):
    save = passing_on(StoreWithoutTheBaseClass.save)


class SyncSaveStoreWithSetUp(SyncSaveStore):
    async def initialize(self):  # served through the view that sets a store up once
        return None


class SyncSetUpStore(StoreWithoutTheBaseClass):
    def initialize(self):
        return None


class DelegatingStore:
    """Plain defs passing on the inner store's coroutine, which the caller awaits."""

    def __init__(self):
        self.inner = InMemoryTaskStore()

    def save(self, task, context=None):
        return self.inner.save(task, context)

    def get(self, task_id, context=None):
        return self.inner.get(task_id, context)

    def delete(self, task_id, context=None):
        return self.inner.delete(task_id, context)


class DelegatingSubclass(TaskStore):
    def __init__(self):
        self.inner = InMemoryTaskStore()

    save = DelegatingStore.save
    get = DelegatingStore.get
    delete = DelegatingStore.delete


class DelegatingByGetattr:
    def __init__(self):
        self.inner = InMemoryTaskStore()

    def __getattr__(self, name):
        return getattr(self.inner, name)


def sql_store(tmp_path, pool_size=1):
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine

    # One pooled connection: a second caller waits on the pool's queue, which is bound to one loop.
    engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path}/tasks.db", pool_size=pool_size, max_overflow=0)
    return DatabaseTaskStore(engine)


class WrapperOfTheSqlStore(DelegatingStore):
    """A host's wrapper passing its calls on to the SQL store it holds."""

    def __init__(self, tmp_path):
        self.inner = sql_store(tmp_path)


class WrapperOfTheSqlStoreWithItsSetUp(WrapperOfTheSqlStore):
    def initialize(self):
        return self.inner.initialize()


class HoldingInSlots(DelegatingStore):
    __slots__ = ("_held",)

    def __init__(self, tmp_path):
        self._held = sql_store(tmp_path)

    @property
    def inner(self):
        return self._held


class HoldingInAList(DelegatingStore):
    def __init__(self, tmp_path):
        self.held = [sql_store(tmp_path)]

    @property
    def inner(self):
        return self.held[0]


class HoldingInADict(DelegatingStore):
    def __init__(self, tmp_path):
        self.held = {"primary": sql_store(tmp_path)}

    @property
    def inner(self):
        return self.held["primary"]


class HoldingTwoLevelsDown(DelegatingStore):
    def __init__(self, tmp_path):
        self.held = types.SimpleNamespace(store=types.SimpleNamespace(sql=sql_store(tmp_path)))

    @property
    def inner(self):
        return self.held.store.sql


class HoldingFiveLevelsDown(DelegatingStore):
    """Given the store the host made elsewhere (its code names nothing making one), as the next two are."""

    out_of_sight = True  # further than the package looks

    def __init__(self, sql):
        self.held = functools.reduce(lambda held, _: types.SimpleNamespace(down=held), range(4), sql)

    @property
    def inner(self):
        return self.held.down.down.down.down


class HoldingBehindManyItems(DelegatingStore):
    """A host's registry: many items (objects, or texts), the store last."""

    out_of_sight = True

    def __init__(self, sql, item=object, count=1000):
        self.held = [item() for _ in range(count)] + [sql]

    @property
    def inner(self):
        return self.held[-1]


class HostsItem:
    """An object of the host's own, in its registry."""


class HostsState(enum.Enum):
    done = "done"


@dataclasses.dataclass
class HostsRecord:
    """A record of the host's own, holding plain values."""

    task_id: str
    state: str


class HoldingThroughAnApp(DelegatingStore):
    """The store kept in a web app's state, the wrapper holding the app."""

    def __init__(self, sql):
        self.app = Starlette()
        self.app.state.task_store = sql

    @property
    def inner(self):
        return self.app.state.task_store


class HoldingThroughItsContext(HoldingThroughAnApp):
    """The wrapper holding the host's context object, which holds the web app keeping the store in its state."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = Starlette()
        self.context.app.state.task_store = sql

    @property
    def inner(self):
        return self.context.app.state.task_store


class InstalledAppsBox:
    """An object of the host's own app installed as a package (its module under site-packages, as httpx's is)."""

    __module__ = httpx.__name__

    def __init__(self, held):
        self.held = held


class HoldingInInstalledObjects(DelegatingStore):
    def __init__(self, sql):
        self.box = functools.reduce(lambda held, _: InstalledAppsBox(held), range(4), sql)

    @property
    def inner(self):
        return self.box.held.held.held.held


class HoldingInADeque(DelegatingStore):
    def __init__(self, sql):
        self.held = collections.deque([sql])

    @property
    def inner(self):
        return self.held[0]


def web_app_of_many_routes(count: int = 1000) -> FastAPI:
    """A host's public web app: its routes' insides are more than the walk goes through."""
    app = FastAPI()
    for n in range(count):
        app.add_api_route(f"/r{n}", lambda n=n: {"n": n}, methods=["GET"])
    return app


def web_app_of_routes_alike(count: int) -> FastAPI:
    """A host's web app of many routes alike: one route's copies, made quicker than as many added."""
    app = web_app_of_many_routes(1)
    app.router.routes += [copy.copy(app.routes[-1]) for _ in range(count - 1)]
    return app


def web_app_of_routes_holding_tables(count: int, rows: int = 20) -> FastAPI:
    """A host's web app of many routes alike, each one's endpoint made over a small table of plain rows of its own."""

    def endpoint_over(table: dict):
        async def list_items() -> dict:
            return {"count": len(table)}

        return list_items

    app = web_app_of_routes_alike(count)
    for n, route in enumerate(app.router.routes[-count:]):
        route.endpoint = endpoint_over({f"row{n}-{k}": {"id": k, "name": f"n{k}"} for k in range(rows)})
    return app


class HoldingBesideABigApp(DelegatingStore):
    """The host's context keeping its big web app and, after it, a small one keeping the store deep in its state."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = web_app_of_many_routes()
        self.context.admin = Starlette()
        self.context.admin.state.services = {"a": {"b": {"c": sql}}}

    @property
    def inner(self):
        return self.context.admin.state.services["a"]["b"]["c"]


class HoldingInABigAppsState(HoldingBesideABigApp):
    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = self.context.admin = web_app_of_many_routes(3000)
        self.context.admin.state.services = {"a": {"b": {"c": sql}}}


class HoldingInAnAppsStateBesideACache(HoldingBesideABigApp):
    """The store deep in a web app's state, after a cache of more texts than the walk goes through."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.admin = Starlette()
        self.context.admin.state.cache = {f"k{n}": f"v{n}" for n in range(_WORK_MOST + 1)}
        self.context.admin.state.services = {"a": {"b": {"c": sql}}}


class HoldingInAnAppsStateBesideACacheOfRecords(HoldingBesideABigApp):
    """The store deep in a web app's state, after a cache of small records whose values are more than the walk
    goes through."""

    def __init__(self, sql, count=70_000, fields=("name", "n", "mail", "age")):
        self.context = HostsItem()
        self.context.admin = Starlette()
        self.context.admin.state.cache = {f"k{n}": {field: f"{field}{n}" for field in fields} for n in range(count)}
        self.context.admin.state.services = {"a": {"b": {"c": sql}}}


class HoldingInAMountedAppsStateBesideACacheOfRecords(HoldingInAnAppsStateBesideACacheOfRecords):
    """As above, the admin app mounted in the public one: the host keeps only the public app."""

    def __init__(self, sql):
        super().__init__(sql)
        self.context.admin = Starlette(routes=[Mount("/admin", app=self.context.admin)])

    @property
    def inner(self):
        return self.context.admin.routes[0].app.state.services["a"]["b"]["c"]


class HoldingInTheStateOfAnAppABigAppMounts(HoldingBesideABigApp):
    """The store deep in the state of an admin app mounted in the host's public app of 1000 routes, after them."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = web_app_of_many_routes()
        admin = Starlette()
        admin.state.services = {"a": {"b": {"c": sql}}}
        self.context.app.mount("/admin", admin)

    @property
    def inner(self):
        return self.context.app.routes[-1].app.state.services["a"]["b"]["c"]


def endpoint_of(store):
    async def status():
        return {"store": type(store).__name__}

    return status


class HoldingInAnEndpointsClosure(HoldingBesideABigApp):
    """The store in the closure of the endpoint of a route the host's public app adds after 3000 others."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = web_app_of_many_routes(3000)
        self.context.app.add_api_route("/status", endpoint_of(sql), methods=["GET"])

    @property
    def inner(self):
        return self.context.app.routes[-1].endpoint.__closure__[0].cell_contents


def installed_endpoint_of(store):
    """An endpoint made by a factory of the host's own app installed as a package (its module under site-packages,
    as httpx's is)."""
    endpoint = endpoint_of(store)
    endpoint.__module__ = httpx.__name__
    return endpoint


class HoldingInAnInstalledEndpointsClosure(HoldingInAnEndpointsClosure):
    """The store in the closure of an endpoint from the host's installed package, after 2000 routes."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = web_app_of_many_routes(2000)
        self.context.app.add_api_route("/status", installed_endpoint_of(sql), methods=["GET"])


class HoldingInAMountedRoutersEndpoint(HoldingBesideABigApp):
    """The store in the closure of an endpoint of a router (no app) mounted after 3000 routes."""

    def __init__(self, sql):
        self.context = HostsItem()
        self.context.app = web_app_of_many_routes(3000)
        self.context.app.router.routes.append(Mount("/group", routes=[Route("/status", endpoint_of(sql))]))

    @property
    def inner(self):
        return self.context.app.routes[-1].app.routes[-1].endpoint.__closure__[0].cell_contents


class HoldingInAnEndpointsDefault(HoldingBesideABigApp):
    """The store as the default of an endpoint's argument, after 1000 routes."""

    def __init__(self, sql):
        async def status(store=sql):
            return {"store": type(store).__name__}

        self.context = HostsItem()
        self.context.app = web_app_of_many_routes()
        self.context.app.add_api_route("/status", status, methods=["GET"])

    @property
    def inner(self):
        return self.context.app.routes[-1].endpoint.__defaults__[0]


def mounting_an_app_of_records(routes: int) -> FastAPI:
    """A host's public web app mounting, before its routes, an admin app whose state keeps 1000 user records."""
    admin = Starlette()
    admin.state.users = {f"u{n}": {"name": f"n{n}", "mail": f"m{n}@host"} for n in range(1000)}
    app = FastAPI()
    app.mount("/admin", admin)
    for n in range(routes):
        app.add_api_route(f"/r{n}", lambda n=n: {"n": n}, methods=["GET"])
    return app


class HoldingAWeakReference(DelegatingStore):
    kept_alive: dict[int, TaskStore] = {}  # where the host keeps its store: a class's data is not looked into

    def __init__(self, sql):
        self.kept_alive[id(self)] = sql
        self.held = weakref.ref(sql)

    @property
    def inner(self):
        return self.held()


class HoldingInADictWithItsSetUp(HoldingInADict):
    def initialize(self):
        return self.inner.initialize()


def holding_in_a_closure(tmp_path):
    sql = sql_store(tmp_path)

    class Holding:
        @property
        def inner(self):
            return sql

        def save(self, task, context=None):
            return sql.save(task, context)

        def get(self, task_id, context=None):
            return sql.get(task_id, context)

        def delete(self, task_id, context=None):
            return sql.delete(task_id, context)

    return Holding()


class MakingItsStoreAtItsFirstCall(DelegatingStore):
    def __init__(self, tmp_path):
        self.path, self.made = tmp_path, None

    @property
    def inner(self):
        if self.made is None:
            self.made = sql_store(self.path)
        return self.made


HELD_IN_A_GLOBAL: dict[int, TaskStore] = {}


class HoldingInAGlobal:
    def __init__(self, tmp_path):
        HELD_IN_A_GLOBAL[id(self)] = sql_store(tmp_path)

    @property
    def inner(self):
        return HELD_IN_A_GLOBAL[id(self)]

    def save(self, task, context=None):
        return HELD_IN_A_GLOBAL[id(self)].save(task, context)

    def get(self, task_id, context=None):
        return HELD_IN_A_GLOBAL[id(self)].get(task_id, context)

    def delete(self, task_id, context=None):
        return HELD_IN_A_GLOBAL[id(self)].delete(task_id, context)


class HoldingItsBoundMethods:
    def __init__(self, tmp_path):
        sql = sql_store(tmp_path)
        self.save, self.get, self.delete = sql.save, sql.get, sql.delete

    @property
    def inner(self):
        return self.save.__self__


class HoldingPartials:
    def __init__(self, tmp_path):
        sql = sql_store(tmp_path)
        self.save, self.get, self.delete = (
            functools.partial(getattr(type(sql), name), sql) for name in ("save", "get", "delete")
        )

    @property
    def inner(self):
        return self.save.args[0]


@pytest.mark.parametrize(
    "make_agent", [adk(GoogleADKAgent), lambda: LangGraphReactAgent("a", "i")], ids=["adk", "graph"]
)
@pytest.mark.parametrize(
    "make_store",
    [
        WrapperOfTheSqlStore, HoldingInSlots, HoldingInAList, HoldingInADict, HoldingTwoLevelsDown,
        WrapperOfTheSqlStoreWithItsSetUp, HoldingInADictWithItsSetUp, holding_in_a_closure, HoldingInAGlobal,
        HoldingItsBoundMethods, HoldingPartials, MakingItsStoreAtItsFirstCall,
        *(
            lambda tmp_path, hold=hold: hold(sql_store(tmp_path, pool_size=5))
            for hold in (
                HoldingFiveLevelsDown, HoldingBehindManyItems, functools.partial(HoldingBehindManyItems, item=str),
                HoldingAWeakReference, functools.partial(HoldingBehindManyItems, item=HostsItem, count=1001),
                HoldingThroughAnApp, HoldingThroughItsContext, HoldingInInstalledObjects, HoldingInADeque,
                HoldingBesideABigApp, HoldingInABigAppsState, HoldingInAnAppsStateBesideACache,
                HoldingInAnAppsStateBesideACacheOfRecords,
                functools.partial(HoldingInAnAppsStateBesideACacheOfRecords, count=100_000, fields=("name", "n")),
                HoldingInAMountedAppsStateBesideACacheOfRecords, HoldingInTheStateOfAnAppABigAppMounts,
                HoldingInAnEndpointsClosure, HoldingInAnInstalledEndpointsClosure, HoldingInAMountedRoutersEndpoint,
                HoldingInAnEndpointsDefault,
            )
        ),
    ],
    ids=[
        "in-an-attribute", "in-slots", "in-a-list", "in-a-dict", "two-levels-down", "passing-on-its-set-up",
        "in-a-dict-passing-on-its-set-up", "in-a-closure", "in-a-module-global", "its-bound-methods", "partials",
        "made-at-its-first-call", "five-levels-down", "behind-many-objects", "behind-many-texts", "a-weak-reference",
        "behind-many-host-objects", "through-an-apps-state", "through-a-context-holding-its-app",
        "installed-apps-objects-five-down", "in-a-deque", "in-a-small-apps-state-beside-a-big-app",
        "deep-in-a-big-apps-state", "deep-in-an-apps-state-beside-a-big-cache",
        "deep-in-an-apps-state-beside-a-cache-of-records", "deep-in-an-apps-state-beside-a-cache-of-pairs",
        "deep-in-a-mounted-apps-state-beside-a-cache-of-records", "deep-in-the-state-of-an-app-a-big-app-mounts",
        "in-an-endpoints-closure-behind-3000-routes", "in-an-installed-endpoints-closure-behind-2000-routes",
        "in-a-mounted-routers-endpoint-behind-3000-routes", "in-an-endpoints-default-behind-1000-routes",
    ],
)
def test_a_wrapper_of_the_sql_store_answers_first_requests_from_two_loops_wherever_it_holds_it(
    card, make_agent, tmp_path, make_store
):
    # The package sees no engine in the wrapper: its calls run on the package's one loop (the engine's pool would
    # otherwise be shared by the loops serving the app), and its first call runs alone (the SQL store creates its
    # table at its first use: concurrent first requests would each try). On SQLite its calls run one at a time, as
    # the SQL store's own do: the file takes one writer at a time ("database is locked").
    store = make_store(tmp_path)
    view = request_handler_of(make_agent().to_a2a(card, task_store=store)).task_store
    failures: list[BaseException] = []
    sql, under_way, most = store.inner, [0], [0]
    sessions = sql.async_session_maker

    class CountedSessions:
        """The store's sessions, its saves' transactions counted (a wrapper may have kept the store's methods)."""

        def __call__(self):
            return sessions()

        @contextlib.asynccontextmanager
        async def begin(self):
            under_way[0] += 1  # on the package's one store loop: no two threads count at once
            most[0] = max(most[0], under_way[0])
            try:
                async with sessions.begin() as session:
                    yield session
            finally:
                under_way[0] -= 1

    sql.async_session_maker = CountedSessions()

    async def uses(loop_number: int) -> None:
        async def use(n: int) -> None:
            task = Task(id=f"{loop_number}-{n}", context_id="c", status=TaskStatus(state=TaskState.working))
            await view.save(task)
            assert await view.get(task.id) is not None

        for result in await asyncio.gather(*(use(n) for n in range(10)), return_exceptions=True):
            if isinstance(result, BaseException):
                failures.append(result)

    try:
        threads = [threading.Thread(target=asyncio.run, args=(uses(n),)) for n in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        asyncio.run(store.inner.engine.dispose())
        HELD_IN_A_GLOBAL.pop(id(store), None)
        HoldingAWeakReference.kept_alive.pop(id(store), None)
    assert failures == []
    # One at a time: where the package sees the SQL store on SQLite, as its own calls run; where it cannot see that
    # far, the database may be SQLite as well.
    assert most == [1]


def message_send(text: str) -> dict:
    message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}
    return {"jsonrpc": "2.0", "id": "1", "method": "message/send", "params": {"message": message}}


def answering_agent():
    return LangGraphAgent(name="a", instruction="Answer.", model=FakeListChatModel(responses=["Sunny."]))


@pytest.mark.parametrize("make_store", [DelegatingStore, DelegatingSubclass, DelegatingByGetattr])
async def test_a_task_store_passing_on_another_stores_coroutines_answers_requests(card, make_store):
    store = make_store()
    app = answering_agent().to_a2a(card, task_store=store)
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        task = (await client.post("/", json=message_send("Weather?"))).json()["result"]

    assert task["status"]["state"] == "completed"
    stored = await store.inner.get(task["id"])
    assert stored is not None and stored.status.state == TaskState.completed


SYNC_CALLS = {
    "get": lambda view: view.get("t"),
    "save": lambda view: view.save(Task(id="t", context_id="c", status=TaskStatus(state=TaskState.working))),
    "delete": lambda view: view.delete("t"),
    "initialize": lambda view: view.get("t"),  # the first call sets the store up
}


@pytest.mark.parametrize(
    "make_agent", [adk(GoogleADKAgent), lambda: LangGraphReactAgent("a", "i")], ids=["adk", "graph"]
)
@pytest.mark.parametrize(
    ("store", "method"),
    [
        (SyncGetStore(), "get"), (SyncSaveStore(), "save"), (SyncDeleteStore(), "delete"),
        (SyncSaveStoreWithSetUp(), "save"), (SyncSetUpStore(), "initialize"),
    ],
    ids=["base-class", "duck", "staticmethod", "with-a-set-up", "its-set-up"],
)
async def test_a_task_store_method_giving_no_awaitable_fails_its_call_naming_it(card, make_agent, store, method):
    # Built as any store is; what a method gives is known only when called, where every call of the package passes.
    view = request_handler_of(make_agent().to_a2a(card, task_store=store)).task_store
    with pytest.raises(ServerError) as refused:
        await SYNC_CALLS[method](view)
    error = refused.value.error
    assert error is not None and error.message == (
        f"task_store.{method} returned no awaitable (it returned NoneType): a task store's save, get, delete and "
        "initialize must be coroutine functions (async def) or return an awaitable"
    )


async def test_a_request_on_a_store_giving_no_awaitable_fails_naming_the_method(card):
    app = answering_agent().to_a2a(card, task_store=SyncGetStore())
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://agent") as client:
        answer = (await client.post("/", json=message_send("Weather?"))).json()

    assert answer["error"]["message"].startswith("task_store.get returned no awaitable (it returned NoneType)")


@pytest.mark.parametrize(
    "store",
    [DecoratedStore(), AsyncMock(spec=["save", "get", "delete"])],
    ids=["plain-wrapper-of-async-def", "async-mock"],
)
def test_a_task_store_whose_methods_give_coroutines_is_used(card, store):
    assert request_handler_of(LangGraphReactAgent("a", "i").to_a2a(card, task_store=store)).task_store.store is store


class _LoopBoundStore:
    """A host's own store holding what is tied to the loop that uses it (a connection made there), no SQL engine."""

    def __init__(self) -> None:
        self.loops: list[asyncio.AbstractEventLoop] = []
        self.tasks: dict[str, Task] = {}

    async def save(self, task: Task, context: object = None) -> None:
        self.loops.append(asyncio.get_running_loop())
        self.tasks[task.id] = task

    async def get(self, task_id: str, context: object = None) -> Task | None:
        self.loops.append(asyncio.get_running_loop())
        return self.tasks.get(task_id)

    async def delete(self, task_id: str, context: object = None) -> None:
        self.loops.append(asyncio.get_running_loop())
        self.tasks.pop(task_id, None)


@pytest.mark.parametrize("way", ["asyncio.run", "host threads"])
def test_a_hosts_own_store_holding_no_sql_engine_is_called_on_its_callers_loops(way):
    store = _LoopBoundStore()
    # Its view chosen once it has stored a task on a loop of its own, as a host building a second app over it.
    asyncio.run(store.save(Task(id="kept", context_id="c", status=TaskStatus(state=TaskState.working))))
    store.loops.clear()
    view = initialized_once(store)

    async def use(n: int) -> asyncio.AbstractEventLoop:
        task = Task(id=f"t{n}", context_id="c", status=TaskStatus(state=TaskState.working))
        await view.save(task)
        assert await view.get(task.id) == task
        await view.delete(task.id)
        return asyncio.get_running_loop()

    if way == "asyncio.run":
        callers = [asyncio.run(use(0))]
    else:
        callers = []
        threads = [threading.Thread(target=lambda n=n: callers.append(asyncio.run(use(n)))) for n in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len(store.loops) == 3 * len(callers)
    assert {id(loop) for loop in store.loops} == {id(loop) for loop in callers}


class _RemoteStore(_LoopBoundStore):
    """A host's own store of a remote service, set up by `initialize`, no SQL engine: a save of task "stuck" waits
    for an answer that never comes."""

    async def initialize(self) -> None:
        pass

    def __init__(self) -> None:
        super().__init__()
        self.answer: concurrent.futures.Future[None] = concurrent.futures.Future()

    async def save(self, task: Task, context: object = None) -> None:
        if task.id == "stuck":
            await asyncio.wrap_future(self.answer)
        await super().save(task, context)


@pytest.mark.parametrize("way", ["asyncio.run", "a loop by hand", "host threads"])
@pytest.mark.parametrize(
    "held",
    [None, logging.getLogger("host.remote"), [str(n) for n in range(_WORK_MOST + 1)]],
    ids=["holding-nothing", "holding-a-logger", "holding-more-than-is-walked"],
)
def test_a_hosts_store_with_a_set_up_and_no_sql_engine_answers_other_tasks_while_one_call_stalls(way, held, monkeypatch):
    from qorv_agents.a2a.server import task_store as task_store_module

    store = _RemoteStore()
    store.held = held
    walked: list[object] = []
    reached = task_store_module._reached
    monkeypatch.setattr(task_store_module, "_reached", lambda held, walk=None: walked.append(held) or reached(held, walk))
    view = initialized_once(store)
    assert type(view) is InitializedOnceTaskStore
    # Whether it is on SQLite and whether it may hide a database are told by one walk of what it holds.
    assert walked == [store]

    async def stalled() -> None:
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(view.save(Task(id="stuck", context_id="c", status=TaskStatus(state=TaskState.working))), 0.2)

    async def other(n: int) -> Task | None:
        task = Task(id=f"t{n}", context_id="c", status=TaskStatus(state=TaskState.working))
        await asyncio.wait_for(view.save(task), 10)
        return await asyncio.wait_for(view.get(task.id), 10)

    asyncio.run(stalled())  # its caller gave up; the store's call goes on
    try:
        if way == "asyncio.run":
            found = [asyncio.run(other(0))]
        elif way == "a loop by hand":
            loop = asyncio.new_event_loop()
            try:
                found = [loop.run_until_complete(other(0))]
            finally:
                loop.close()
        else:
            found = []
            threads = [threading.Thread(target=lambda n=n: found.append(asyncio.run(other(n)))) for n in range(3)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=30)
    finally:
        store.answer.set_result(None)
    assert sorted(task.id for task in found if task is not None) == sorted(f"t{n}" for n in range(len(found)))
    assert len(found) == (3 if way == "host threads" else 1)


# What a host's record usually holds besides texts and numbers.
_usual_fields = [
    datetime.datetime(2026, 1, 2, tzinfo=datetime.UTC), uuid.UUID(int=7), decimal.Decimal("1.5"), HostsState.done,
    ("tag", 2), HostsRecord("owner", "kept"),
]


def nested(depth: int) -> dict:
    return functools.reduce(lambda held, _: {"k": [held]}, range(depth), {"leaf": 1})


@pytest.mark.parametrize(
    "make_held",
    [
        lambda: logging.getLogger("host.store"),
        asyncio.get_running_loop,
        httpx.AsyncClient,
        lambda: {n: Task(id=f"t{n}", context_id="c", status=TaskStatus(state=TaskState.working)) for n in range(1001)},
        lambda: list(range(1001)),
        lambda: [str(n) for n in range(1001)],
        lambda: nested(5),
        lambda: [threading.Lock(), asyncio.Event(), asyncio.get_running_loop().create_future()],
        lambda: types.SimpleNamespace(config=HostsItem(), names=["a", "b"]),
        lambda: list(range(_WORK_MOST - 100)),
        lambda: {n: HostsRecord(f"t{n}", "completed") for n in range(1001)},
        lambda: {n: HostsRecord(f"t{n}", _usual_fields[n % len(_usual_fields)]) for n in range(1001)},
        lambda: collections.deque(range(_WORK_MOST + 1)),
        lambda: [web_app_of_many_routes(3000), logging.getLogger("host.store")],
        lambda: types.SimpleNamespace(public=web_app_of_many_routes(), admin=web_app_of_many_routes()),
        lambda: web_app_of_many_routes(500),
        lambda: types.SimpleNamespace(public=web_app_of_many_routes(300), admin=web_app_of_many_routes(300)),
        lambda: mounting_an_app_of_records(500),
        lambda: web_app_of_routes_alike(30_000),
        lambda: web_app_of_routes_holding_tables(9_000),
    ],
    ids=[
        "a-logger", "its-loop", "an-httpx-client", "1001-cached-tasks", "1001-ints", "1001-texts", "nested-5-deep",
        "a-lock-an-event-a-future", "its-own-object", "ints-up-to-the-walks-bound", "1001-of-its-own-records",
        "1001-records-of-usual-fields", "a-librarys-object-past-the-walks-bound",
        "a-web-app-of-3000-routes-and-a-logger", "two-web-apps-of-1000-routes", "a-web-app-of-500-routes",
        "two-web-apps-of-300-routes", "a-web-app-of-500-routes-mounting-an-app-of-records",
        "a-web-app-of-30000-routes", "a-web-app-of-9000-routes-over-tables",
    ],
)
def test_a_hosts_own_store_holding_ordinary_objects_stays_on_its_callers_loop(make_held):
    # What the standard library, an installed library or plain values make holds no store of the host's: a store
    # holding them is seen whole, and stays on the loop it is tied to.
    async def serve() -> tuple[type, list[bool]]:
        store = _LoopBoundStore()
        store.held = held = make_held()
        try:
            await store.save(Task(id="kept", context_id="c", status=TaskStatus(state=TaskState.working)))
            view = initialized_once(store)
            task = Task(id="t", context_id="c", status=TaskStatus(state=TaskState.working))
            await view.save(task)
            assert await view.get(task.id) == task
            return type(view), [loop is asyncio.get_running_loop() for loop in store.loops]
        finally:
            if isinstance(held, httpx.AsyncClient):
                await held.aclose()
            for future in held if isinstance(held, list) else ():
                if isinstance(future, asyncio.Future):
                    future.cancel()

    view_type, on_the_callers_loop = asyncio.run(serve())
    assert view_type is AnsweringTaskStore
    assert on_the_callers_loop == [True] * 3


class _UnboundProxy:
    """A context proxy outside its context: reading its `__dict__` raises."""

    @property  # type: ignore[misc]
    def __dict__(self):
        raise RuntimeError("outside of the context")


@pytest.mark.parametrize("way", ["asyncio.run", "a loop by hand", "host threads"])
@pytest.mark.parametrize(
    "held",
    [list, dict.fromkeys, lambda _: [_UnboundProxy()], lambda _: [web_app_of_many_routes() for _ in range(4)]],
    ids=["a-list", "a-dict", "an-object-whose-attributes-cannot-be-read", "web-apps-one-past-the-shares-walked"],
)
def test_a_hosts_store_holding_more_items_than_the_walk_goes_through_answers_on_the_store_loop(way, held, caplog):
    # One item past what the walk goes through, or one it cannot read: the package cannot tell what the rest holds,
    # so the store is used as one that may hold an SQL engine is (on the store loop, one call at a time), and answers
    # every call.
    store = _LoopBoundStore()
    store.held = held(range(_WORK_MOST + 1))
    with caplog.at_level(logging.INFO, logger="qorv_agents.a2a.server.task_store"):
        view = initialized_once(store)
    assert type(view) is InitializedOnceTaskStore
    assert "_LoopBoundStore holds more than the package looks through" in caplog.text

    async def use(n: int) -> None:
        tasks = [Task(id=f"t{n}-{k}", context_id="c", status=TaskStatus(state=TaskState.working)) for k in range(5)]
        await asyncio.gather(*(view.save(task) for task in tasks))
        assert await asyncio.gather(*(view.get(task.id) for task in tasks)) == tasks
        await view.delete(tasks[0].id)
        assert await view.get(tasks[0].id) is None

    if way == "asyncio.run":
        asyncio.run(use(0))
    elif way == "a loop by hand":
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(use(0))
        finally:
            loop.close()
    else:
        failures: list[BaseException] = []

        def run(n: int) -> None:
            try:
                asyncio.run(use(n))
            except Exception as error:  # reported here, not lost in the thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(n,)) for n in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
        assert failures == []
    callers = 3 if way == "host threads" else 1
    assert sorted(store.tasks) == sorted(f"t{n}-{k}" for n in range(callers) for k in range(1, 5))


class _SqliteStore:
    """A host's own store on the standard library's SQLite, its connection made in the serving thread (which
    refuses every other thread), holding more than the package looks through."""

    def __init__(self) -> None:
        self.connection = sqlite3.connect(":memory:")
        self.connection.execute("create table tasks (id text primary key, body text)")
        self.held = list(range(_WORK_MOST + 1))

    async def save(self, task: Task, context: object = None) -> None:
        self.connection.execute("insert or replace into tasks values (?, ?)", (task.id, task.model_dump_json()))

    async def get(self, task_id: str, context: object = None) -> Task | None:
        row = self.connection.execute("select body from tasks where id = ?", (task_id,)).fetchone()
        return None if row is None else Task.model_validate_json(row[0])

    async def delete(self, task_id: str, context: object = None) -> None:
        self.connection.execute("delete from tasks where id = ?", (task_id,))


class _ServingLoopStore(_LoopBoundStore):
    """A host's own store whose connection was made on the serving loop, as a driver's: from another loop its
    futures fail as asyncio says, holding more than the package looks through."""

    def __init__(self) -> None:
        super().__init__()
        self.serving = asyncio.get_running_loop()
        self.held = list(range(_WORK_MOST + 1))

    def _on_its_loop(self) -> None:
        if asyncio.get_running_loop() is not self.serving:
            raise RuntimeError("Task got Future <Future pending> attached to a different loop")

    async def save(self, task: Task, context: object = None) -> None:
        self._on_its_loop()
        await super().save(task, context)

    async def get(self, task_id: str, context: object = None) -> Task | None:
        self._on_its_loop()
        return await super().get(task_id, context)

    async def delete(self, task_id: str, context: object = None) -> None:
        self._on_its_loop()
        await super().delete(task_id, context)


@pytest.mark.parametrize("make_store", [_SqliteStore, _ServingLoopStore], ids=["sqlite-thread", "serving-loop"])
@pytest.mark.parametrize("way", ["asyncio.run", "a loop by hand"])
@pytest.mark.parametrize("first", ["save", "get"])
def test_a_hosts_store_tied_to_its_callers_that_holds_more_than_is_walked_answers_every_call(
    make_store, way, first, caplog
):
    # Sent to the store loop on a guess (it holds more than the package looks through), a store tied to its
    # callers' thread or loop fails its first call there: it is called on its callers' loops from then on, that
    # call included, concurrent first calls too, and nothing is owed to it.
    async def use() -> None:
        store = make_store()
        view = initialized_once(store)
        assert type(view) is InitializedOnceTaskStore
        tasks = [Task(id=f"t{k}", context_id="c", status=TaskStatus(state=TaskState.working)) for k in range(5)]
        if first == "get":
            assert await asyncio.gather(*(view.get(task.id) for task in tasks)) == [None] * 5
        await asyncio.gather(*(view.save(task) for task in tasks))
        assert await asyncio.gather(*(view.get(task.id) for task in tasks)) == tasks
        await view.delete(tasks[0].id)
        assert await view.get(tasks[0].id) is None
        assert not view._owed
        assert f"The task store {type(store).__name__} cannot be used from the package's store loop" in caplog.text

    with caplog.at_level(logging.INFO, logger="qorv_agents.a2a.server.task_store"):
        if way == "asyncio.run":
            asyncio.run(use())
        else:
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(use())
            finally:
                loop.close()


@pytest.mark.parametrize(
    "make_store", [_LoopBoundStore, InMemoryTaskStore, DelegatingStore], ids=["host-own", "sdk", "passing-on"]
)
def test_apps_built_over_one_store_read_it_through_one_view_chosen_at_the_first(card, make_store):
    # A second app, built with other settings once the store has grown past what the walk goes through, reads it as
    # the first does: on its callers' loop, its tasks' saves and deletes in one order with the first app's.
    def view_of(app: Starlette) -> AnsweringTaskStore:
        view = request_handler_of(app).task_store
        while not isinstance(view, AnsweringTaskStore):  # under an ADK agent's view for its sign-ins
            view = view.store
        return view

    async def serve() -> None:
        store = make_store()
        first = view_of(LangGraphReactAgent("a", "i").to_a2a(card, task_store=store))
        store.held = list(range(_WORK_MOST + 1))
        second = view_of(adk(GoogleADKAgent)().to_a2a(card, task_store=store, sign_in_timeout_seconds=60))
        assert second is first
        task = Task(id="t", context_id="c", status=TaskStatus(state=TaskState.working))
        await second.save(task)
        assert await first.get(task.id) == task
        if isinstance(store, _LoopBoundStore):
            assert store.loops == [asyncio.get_running_loop()] * 2

    asyncio.run(serve())
