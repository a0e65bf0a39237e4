"""Run a server program on a listening socket its parent made (see child_servers.py).

Arguments: the socket's descriptor, the descriptor to write "serving" to once the server accepts requests,
then the program as `python` takes it: `-m module args...` or `script args...`. The program runs as its main
module; every uvicorn server it starts (uvicorn.run, FastMCP's servers) serves on the inherited socket
instead of binding the host and port it was given.
"""

import os
import runpy
import socket
import sys
from typing import Any

import uvicorn

listening = socket.socket(fileno=int(sys.argv[1]))
ready = int(sys.argv[2])
_startup = uvicorn.Server.startup


async def _startup_on_the_inherited_socket(self: uvicorn.Server, sockets: Any = None) -> None:
    await _startup(self, sockets=[listening])
    if not self.should_exit:
        os.write(ready, b"serving\n")


uvicorn.Server.startup = _startup_on_the_inherited_socket  # type: ignore[method-assign]

# The import path starts as `python` would start it for the program, not with this file's folder.
program = sys.argv[3:]
if program[0] == "-m":
    sys.argv = program[1:]
    sys.path[0] = os.getcwd()
    runpy.run_module(program[1], run_name="__main__", alter_sys=True)
else:
    sys.argv = program
    sys.path[0] = os.path.dirname(os.path.abspath(program[0]))
    runpy.run_path(program[0], run_name="__main__")
