"""An MCP server whose one tool answers with an error result naming a URL's secrets and an e-mail address,
and a wrapper that refuses its HTTP requests as the client's `X-Refuse` header asks.

`X-Refuse: <status> <what>` (or the wrapper's own setting): `all` refuses every POST (opening a session fails), `calls` only tool calls,
`notes` only notifications, `stream` the GET that opens the event stream. A 3xx status redirects the request to its own address with
`redirected=1` added to its query, where it is served, or refused with the status that follows (`307 calls 401`). Run as a program
it serves stdio.
"""

import sys
from typing import Any

from mcp.server.fastmcp import FastMCP
from starlette.responses import JSONResponse, RedirectResponse

PASSWORD = "pw-PLANTED-5521"
API_KEY = "key-PLANTED-5522"
EMAIL = "alice.planted@example.com"
ERROR_TEXT = f"no entry for {EMAIL} at http://admin:{PASSWORD}@db.internal/x?api_key={API_KEY}"


def build_server() -> FastMCP:
    server = FastMCP("refusing", host="127.0.0.1")

    @server.tool()
    def lookup(person: str) -> str:
        """Look a name up."""
        raise ValueError(ERROR_TEXT)

    return server


def refusing(app: Any, always: str = "") -> Any:
    """`app` refusing requests as each one's `X-Refuse` header asks, or as `always` says."""

    async def wrapped(scope: Any, receive: Any, send: Any) -> None:
        refuse = (always or dict(scope.get("headers", [])).get(b"x-refuse", b"").decode()).split()
        if scope["type"] != "http" or not refuse:
            await app(scope, receive, send)
            return
        status, what = int(refuse[0]), refuse[1]
        query = scope.get("query_string", b"").decode()
        if 300 <= status < 400 and "redirected=1" in query:
            if len(refuse) < 3:
                await app(scope, receive, send)
                return
            status = int(refuse[2])  # the redirect's target refuses in its turn
        refused: Any = JSONResponse({"error": "refused"}, status_code=status)
        if 300 <= status < 400:
            target = scope["path"] + "?" + "&".join(part for part in (query, "redirected=1") if part)
            target = dict(scope.get("headers", [])).get(b"x-redirect-to", b"").decode() or target
            refused = RedirectResponse(target, status_code=status)
        if scope["method"] == "GET":
            await (refused if what == "stream" else app)(scope, receive, send)
            return
        received = []
        while True:
            message = await receive()
            received.append(message)
            if not message.get("more_body"):
                break
        body = b"".join(message.get("body", b"") for message in received)
        if what == "all" or (what == "calls" and b'"tools/call"' in body) or (what == "notes" and b'"id"' not in body):
            await refused(scope, receive, send)
            return

        async def replay() -> Any:
            return received.pop(0) if received else await receive()

        await app(scope, replay, send)

    return wrapped


if __name__ == "__main__":
    build_server().run(sys.argv[1] if len(sys.argv) > 1 else "stdio")
