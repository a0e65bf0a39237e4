"""The HTTP clients the connector keeps: one per event loop and client configuration, with bounded waits."""

from __future__ import annotations

import asyncio
import copy
import inspect
import math
import numbers
import os
import re
import ssl
import threading
from collections import OrderedDict
from collections.abc import AsyncGenerator, AsyncIterator, Mapping
from contextlib import asynccontextmanager
from http.cookiejar import CookieJar
from typing import Any, cast

import httpx

MAX_CLIENTS_PER_LOOP = 16
# How long a send waits for a free connection when the caller's options cap them (ours do not)
# and set no wait of their own.
POOL_WAIT_SECONDS = 60.0
# A remote agent that takes longer to accept the connection is taken for unreachable.
CONNECT_SECONDS = 5.0
# How long a remote agent may stay silent (nothing received, or a request body not taken) before the
# call fails. Options of a call or an agent (`http_kwargs={"timeout": ...}`) set their own, longer or
# unlimited (None) included.
SILENCE_SECONDS = 60.0
# No cap on connections in flight: a call waiting for another's connection could wait for good when
# that other call waits on it (an agent calling an agent served by the same loop).
_UNCAPPED = httpx.Limits(max_connections=None, max_keepalive_connections=20)
# Why a call fails whose shared client was closed under it.
CLIENT_CLOSED = "the HTTP client was closed (aclose_http_clients)"
# The attribute under which an event loop carries its clients, so that they live and die with it.
_LOOP_ATTRIBUTE = "_qorv_agents_a2a_http_clients"


def default_timeout() -> httpx.Timeout:
    """The time limits of a call whose options set none."""
    return httpx.Timeout(connect=CONNECT_SECONDS, read=SILENCE_SECONDS, write=SILENCE_SECONDS, pool=POOL_WAIT_SECONDS)


def http_client_options(http_kwargs: Any) -> dict[str, Any]:
    """Keyword options of the HTTP client for one configuration.

    Without a time-out of their own, a call waits `CONNECT_SECONDS` for the connection and
    `SILENCE_SECONDS` for each read and write (a stream may stay open longer, as long as the remote
    sends something). Connections are not capped; options that cap them wait for a free one as long
    as their time-out says, and `POOL_WAIT_SECONDS` at most when it sets no limit on that wait.
    Building an SSL context costs tens of milliseconds (even for http:// addresses), so clients
    share one unless the options choose their own. None is no options.
    """
    if http_kwargs is None:
        http_kwargs = {}
    if not isinstance(http_kwargs, Mapping):
        raise TypeError(
            "http_kwargs must be a mapping of the HTTP client's options (httpx.AsyncClient's) or None, "
            f"got a {type(http_kwargs).__name__}"
        )
    unknown = [key for key in http_kwargs if key not in _CLIENT_OPTIONS]
    if unknown:
        raise TypeError(
            f"http_kwargs: {', '.join(f'{key!r:.80}' for key in unknown)} "
            f"{'is no option' if len(unknown) == 1 else 'are no options'} of the HTTP client (httpx.AsyncClient); "
            f"its options are {', '.join(sorted(_CLIENT_OPTIONS))}"
        )
    _check_sent_values(http_kwargs)
    options = {"timeout": default_timeout(), "limits": _UNCAPPED, **http_kwargs}
    options["timeout"] = _bounded_pool_wait(_checked_timeout(options["timeout"]))
    if not {"verify", "cert", "trust_env"} & options.keys():
        options["verify"] = _shared_ssl_context()
    return options


# The keyword options the HTTP client takes.
_CLIENT_OPTIONS = frozenset(inspect.signature(httpx.AsyncClient.__init__).parameters) - {"self"}


def new_http_client(options: dict[str, Any]) -> httpx.AsyncClient:
    """An HTTP client made with `options` (`http_client_options`); options it refuses fail naming http_kwargs."""
    try:
        return httpx.AsyncClient(**options)
    except (TypeError, ValueError, AttributeError) as exc:  # a value of the wrong type fails in any of them
        raise TypeError(f"http_kwargs: the HTTP client (httpx.AsyncClient) refused its options: {exc}") from exc
    except httpx.InvalidURL:  # its text may quote a piece of a user part ("Invalid port: 'pw'")
        raise ValueError(
            "http_kwargs: the HTTP client (httpx.AsyncClient) refused its options: an address among them (base_url, "
            "mounts) cannot be read as a URL (not shown: it may hold a password)"
        ) from None
    except OSError as exc:  # the SSL files are read as the client is made; the error names no file
        named = ", ".join(
            _shown_files(name, options[name]) for name in _FILE_OPTIONS if _names_files(options.get(name))
        )
        if isinstance(exc, ssl.SSLError):  # read, but no certificate or key of the form expected
            done = "could not load the certificate or key its options name"
            password = isinstance(options.get("cert"), tuple) and len(options["cert"]) > 2
            why = f"{exc} (or the key's password is not the one it was locked with)" if password else str(exc)
        else:
            done, why = "could not read the file its options name", str(exc)
        raise ValueError(
            f"http_kwargs: the HTTP client (httpx.AsyncClient) {done} ({named or 'verify or cert'}): {why}"
        ) from exc


# The options naming files the HTTP client reads as it is made: certificates to trust, and its own.
_FILE_OPTIONS = ("verify", "cert")


def _names_files(value: Any) -> bool:
    """Whether an option's value names a file (a path, or a tuple holding paths)."""
    items = value if isinstance(value, tuple) else (value,)
    return any(isinstance(item, str | os.PathLike) for item in items)


def _shown_files(name: str, value: Any) -> str:
    """An option naming files as error texts show it: the files, never the key's password (cert's third item)."""
    if not isinstance(value, tuple):
        return f"{name}={value!r:.200}"
    items = ["***" if index == 2 and item is not None else f"{item!r:.200}" for index, item in enumerate(value)]
    return f"{name}=({', '.join(items)}{',' if len(items) == 1 else ''})"


def _check_sent_values(http_kwargs: Mapping[str, Any]) -> None:
    """Refuse, naming the option but never its value, values the request would fail on as it is sent.

    HTTP/1.1 refuses a header value with a line break (a key read from a file keeps its own) only once
    the request is sent, quoting the value (often a credential) in its error, taken for a lost connection.
    A cookie goes in the Cookie header. `auth` and `proxy` the HTTP client would quote whole in its refusal.
    A header's or cookie's name is the caller's text too (a token given as a name): it is quoted only when it is a
    header name that names a credential ("Authorization", "X-Api-Key", "session"), else the item is told by its
    place.
    """
    for number, (name, value) in enumerate(_pairs(http_kwargs.get("headers")), 1):
        if not isinstance(name, str | bytes) or not isinstance(value, str | bytes):
            continue  # the HTTP client refuses it, naming the type
        shown = name.decode("latin-1") if isinstance(name, bytes) else name
        if not _HEADER_NAME.fullmatch(shown):
            raise ValueError(
                f"http_kwargs: headers: the name of item {number} is no header name (letters, digits and "
                "!#$%&'*+-.^_`|~ only; not shown: it may hold a credential)"
            )
        fault = _header_value_fault(value)
        if fault is not None:
            raise ValueError(f"http_kwargs: {_shown_item('headers', shown, number)} {fault}")
    for number, (name, value) in enumerate(_cookies(http_kwargs.get("cookies")), 1):
        for text in (name, value):
            fault = _header_value_fault(text) if isinstance(text, str) and _UNSENDABLE.search(text) else None
            if fault is None and isinstance(text, str) and not text.isascii():
                # The Cookie header is written in ASCII: the HTTP client fails naming no option.
                fault = "holds a character outside ASCII"
            if fault is not None:
                raise ValueError(f"http_kwargs: {_shown_item('cookies', name, number)} {fault}")
    auth = http_kwargs.get("auth")
    if auth is not None and not isinstance(auth, tuple | httpx.Auth) and not callable(auth):
        raise TypeError(
            "http_kwargs: auth must be a (user name, password) tuple, an httpx.Auth or a callable, "
            f"got a {type(auth).__name__} (not shown: it may hold a password)"
        )
    proxy = http_kwargs.get("proxy")
    if isinstance(proxy, str | httpx.URL):
        try:
            httpx.Proxy(proxy)
        except (ValueError, TypeError, httpx.InvalidURL):
            raise ValueError(
                "http_kwargs: proxy is no URL the HTTP client takes for a proxy (http://, https://, socks5:// or "
                "socks5h:// and a host; not shown: it may hold a password)"
            ) from None  # the HTTP client's own text quotes it


def _shown_item(option: str, name: Any, number: int) -> str:
    """A header or cookie as a refusal names it: "headers['X-Api-Key']" for a header name that names a credential,
    else by its place ("headers item 2 (its name not shown)"), the name being the caller's text."""
    from qorv_core.url_secrets import is_credential_name

    if isinstance(name, str) and len(name) <= 80 and _HEADER_NAME.fullmatch(name) and is_credential_name(name):
        return f"{option}[{name!r}]"
    return f"{option} item {number} (its name not shown)"


# A header name (a token); what no header value may hold anywhere (line breaks, NUL, vertical tab, form feed).
_HEADER_NAME = re.compile(r"[-!#$%&'*+.^_`|~0-9a-zA-Z]+")
_UNSENDABLE = re.compile(r"[\r\n\x00\x0b\x0c]")


def _header_value_fault(value: str | bytes) -> str | None:
    """What makes `value` no header value HTTP/1.1 sends (as `headers[...] <this>`), or None."""
    text = value.decode("latin-1") if isinstance(value, bytes) else value
    unsendable = _UNSENDABLE.search(text)
    if unsendable is not None:
        return "holds a line break" if unsendable.group() in "\r\n" else "holds a NUL, vertical tab or form feed"
    if text != text.strip(" \t"):
        return "begins or ends with a space or tab"
    if isinstance(value, str) and not text.isascii():
        return "holds a character outside ASCII (give the value as bytes to send others)"
    return None


def _pairs(headers: Any) -> list[tuple[Any, Any]]:
    """The (name, value) pairs of headers in any form the HTTP client takes; none for a form it refuses."""
    if isinstance(headers, httpx.Headers):
        return list(headers.raw)
    if isinstance(headers, Mapping):
        return list(headers.items())
    if isinstance(headers, list | tuple):
        return [(item[0], item[1]) for item in headers if isinstance(item, tuple | list) and len(item) == 2]
    return []


def _cookies(cookies: Any) -> list[tuple[Any, Any]]:
    """The (name, value) pairs of cookies in any form the HTTP client takes."""
    if isinstance(cookies, httpx.Cookies):
        cookies = cookies.jar
    if isinstance(cookies, CookieJar):
        return [(cookie.name, cookie.value) for cookie in cookies]
    return _pairs(cookies)


def _checked_timeout(value: Any) -> httpx.Timeout:
    """`value` (any form httpx takes) as a time-out; a ValueError naming http_kwargs when it is no seconds.

    httpx takes any value at first and fails only once a request waits ("unsupported operand type(s)").
    """
    try:
        timeout = httpx.Timeout(value)
    except (TypeError, ValueError, IndexError):
        timeout = None
    if timeout is None or not all(_seconds(limit) for limit in timeout.as_dict().values()):
        raise ValueError(
            "http_kwargs: timeout must be seconds (a number of 0 or more, None for no limit, a tuple of them or an "
            f"httpx.Timeout), got {value!r:.100}"
        )
    return timeout


def _seconds(limit: Any) -> bool:
    """Whether `limit` is a time limit httpx can wait on: none, or a real number of 0 or more.

    Any real number (numpy's, a Fraction) adds to the clock's float; a Decimal does not, and a bool is no seconds.
    """
    if limit is None:
        return True
    return isinstance(limit, numbers.Real) and not isinstance(limit, bool) and float(limit) >= 0  # NaN is not >= 0


def _bounded_pool_wait(timeout: httpx.Timeout) -> httpx.Timeout:
    """`timeout` with a limit on the wait for a free connection.

    Without one, a call waiting for a connection that another call holds open waits for good.
    """
    if timeout.pool is not None and timeout.pool != math.inf:
        return timeout
    return httpx.Timeout(connect=timeout.connect, read=timeout.read, write=timeout.write, pool=POOL_WAIT_SECONDS)


_ssl_context_lock = threading.Lock()
_ssl_context: ssl.SSLContext | None = None


def _shared_ssl_context() -> ssl.SSLContext:
    global _ssl_context
    with _ssl_context_lock:
        if _ssl_context is None:
            _ssl_context = httpx.create_ssl_context()
        return _ssl_context


def _configuration_key(value: Any) -> Any:
    """A hashable stand-in for client options made of plain data; TypeError for anything else."""
    if isinstance(value, Mapping):
        return tuple(sorted((str(key), _configuration_key(item)) for key, item in value.items()))
    if isinstance(value, list | tuple):
        return tuple(_configuration_key(item) for item in value)
    if isinstance(value, httpx.Timeout):
        return ("httpx.Timeout", tuple(sorted(value.as_dict().items())))
    if isinstance(value, httpx.Limits):
        return ("httpx.Limits", value.max_connections, value.max_keepalive_connections, value.keepalive_expiry)
    if value is None or isinstance(value, str | int | float | bool):
        return value
    raise TypeError(f"not plain data: {type(value).__name__}")


def _call_view(client: httpx.AsyncClient) -> httpx.AsyncClient:
    """The shared `client` as one call uses it: its connections and options, with a cookie jar of the call's own.

    A cookie a remote sets (a session, a sign-in, a load balancer's affinity) belongs to the call that got
    it, and is sent back within that call (its polls, its redirects). Kept in the shared client's jar it
    would go with every later call on the loop, another caller's included, and to every remote agent on
    the same host (a cookie is not bound to a port). The view is a shallow copy: it shares the client's
    connection pools, which the client's own closing closes, so the view itself is never closed; it
    refuses to send once the client is closed, as the client does (a closed pool would open connections
    that nothing closes). Its jar starts with the cookies the caller's options gave (`http_kwargs={"cookies": ...}`).
    """
    view = copy.copy(client)
    view.cookies = client.cookies  # the setter copies them into a jar of the view's own

    async def refuse_once_closed(request: httpx.Request) -> None:
        if client.is_closed:
            raise _ClosedClientError("Cannot send a request, as the client has been closed.")

    hooks = client.event_hooks
    view.event_hooks = {"request": [refuse_once_closed, *hooks["request"]], "response": hooks["response"]}
    return view


class _ClosedClientError(RuntimeError):
    """A request refused because its shared client was closed (the error httpx raises for its own)."""


class _SharedClient:
    """A cached client, the calls using it, and whether it left the cache (closed by its last user)."""

    __slots__ = ("client", "retired", "users")

    def __init__(self, client: httpx.AsyncClient) -> None:
        self.client = client
        self.users = 0
        self.retired = False


class _LoopClients:
    """The clients one event loop keeps, least recently used first.

    The loop carries this object as an attribute, and this object carries the loop-shutdown hook
    (an asynchronous generator, bound to its loop): neither keeps a loop alive that nothing else
    holds, and a loop dropped without the shutdown drops its clients, and so their sockets, with it.
    """

    def __init__(self) -> None:
        self.clients: OrderedDict[Any, _SharedClient] = OrderedDict()
        self.shutdown_hook: AsyncGenerator[None, None] | None = None
        self.closed = False

    async def aclose(self) -> None:
        self.closed = True
        shared = list(self.clients.values())
        self.clients.clear()
        for entry in shared:
            await entry.client.aclose()


async def _close_at_loop_shutdown(clients: _LoopClients) -> AsyncGenerator[None, None]:
    # The loop finalises its asynchronous generators when it shuts down (`asyncio.run` and
    # `asyncio.Runner` do before closing it): that closes the loop's clients.
    try:
        yield
    finally:
        loop = asyncio.get_running_loop()
        if getattr(loop, _LOOP_ATTRIBUTE, None) is clients:
            delattr(loop, _LOOP_ATTRIBUTE)
        await clients.aclose()


class _HttpClients:
    """One HTTP client per event loop and client configuration, so calls reuse their connections.

    A loop keeps the clients of its `MAX_CLIENTS_PER_LOOP` most recently used configurations; a
    client that leaves is closed once no call uses it. A loop's clients are closed when the loop
    shuts down its asynchronous generators, or by `aclose_running_loop`. Options that are not plain
    data (a transport, an auth object), and loops that take no attributes, get a client per call,
    which the call closes. Each call gets its shared client through a view of its own (`_call_view`).
    """

    @asynccontextmanager
    async def lease(self, http_kwargs: Any) -> AsyncIterator[httpx.AsyncClient]:
        """The client for these options on the running loop, for the length of one call."""
        options = http_client_options(http_kwargs)
        try:
            key = _configuration_key({} if http_kwargs is None else http_kwargs)  # None is no options
        except TypeError:
            key = None
        clients = await self._loop_clients() if key is not None else None
        if clients is None:
            async with new_http_client(options) as client:
                yield client
            return
        shared = await self._checkout(clients, key, options)
        try:
            yield _call_view(shared.client)
        except (httpx.TransportError, _ClosedClientError) as exc:
            if not shared.client.is_closed:
                raise
            # Cut by `aclose_http_clients`: a request in flight fails without a word, a later one is refused.
            raise httpx.TransportError(CLIENT_CLOSED) from exc
        finally:
            shared.users -= 1
            if shared.retired and shared.users == 0:
                await shared.client.aclose()

    async def _loop_clients(self) -> _LoopClients | None:
        loop = asyncio.get_running_loop()
        clients = getattr(loop, _LOOP_ATTRIBUTE, None)
        if clients is not None and not clients.closed:
            return cast(_LoopClients, clients)
        clients = _LoopClients()
        try:
            setattr(loop, _LOOP_ATTRIBUTE, clients)
        except AttributeError:
            return None
        clients.shutdown_hook = _close_at_loop_shutdown(clients)
        await anext(clients.shutdown_hook)  # now the loop tracks it and finalises it at shutdown
        return clients

    @staticmethod
    async def _checkout(clients: _LoopClients, key: Any, options: dict[str, Any]) -> _SharedClient:
        shared = clients.clients.get(key)
        if shared is not None and not shared.client.is_closed:
            clients.clients.move_to_end(key)
        else:
            shared = clients.clients[key] = _SharedClient(new_http_client(options))
        shared.users += 1
        while len(clients.clients) > MAX_CLIENTS_PER_LOOP:
            _, evicted = clients.clients.popitem(last=False)
            evicted.retired = True
            if evicted.users == 0:
                await evicted.client.aclose()
        return shared

    async def aclose_running_loop(self) -> None:
        """Close the running loop's clients now."""
        loop = asyncio.get_running_loop()
        clients = getattr(loop, _LOOP_ATTRIBUTE, None)
        if clients is None:
            return
        if clients.shutdown_hook is not None:
            await clients.shutdown_hook.aclose()
        else:
            await clients.aclose()


shared_http_clients = _HttpClients()


async def aclose_http_clients() -> None:
    """Close the HTTP clients the connector keeps for the running event loop."""
    await shared_http_clients.aclose_running_loop()
