"""The stdio transport: the SDK's, with a server's messages read in linear time and bounded in size.

The SDK's reader joins what it holds of an unfinished line to every chunk it reads, so a message of n bytes
costs time in n squared (a 30 MiB answer took 43 s, 100 MiB was not read in two minutes) and holds no bound
on a message's size. Here each line gathers in one buffer and a message past the session's message limit
(`message_size.MAX_MESSAGE_BYTES`) ends the session with an error naming the limit. Starting and ending the
server's process is the SDK's own.
"""

import sys
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import Any

import anyio
import anyio.lowlevel
from anyio.abc import ByteReceiveStream
from mcp import types
from mcp.client.stdio import (
    PROCESS_TERMINATION_TIMEOUT,
    _create_platform_compatible_process,
    _get_executable_command,
    _terminate_process_tree,
    get_default_environment,
)
from mcp.shared.message import SessionMessage

from qorv_tools.mcp.client import message_size
from qorv_tools.mcp.client.message_size import MessageTooLargeError


async def _lines(stdout: ByteReceiveStream, max_bytes: int) -> AsyncIterator[bytes]:
    """The lines of `stdout`, without their line breaks; a line past `max_bytes` raises."""
    line = bytearray()
    async for chunk in stdout:
        start = 0
        while True:
            end = chunk.find(b"\n", start)
            line += chunk[start:] if end == -1 else chunk[start:end]
            if len(line) > max_bytes:
                raise MessageTooLargeError(max_bytes)
            if end == -1:
                break
            yield bytes(line)
            line.clear()
            start = end + 1


@asynccontextmanager
async def stdio_streams(command: str, args: list[str]) -> AsyncIterator[tuple[Any, Any]]:
    """Start `command` with `args`; yield the streams of messages it sends and of messages for it."""
    read_stream_writer, read_stream = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    write_stream, write_stream_reader = anyio.create_memory_object_stream[SessionMessage](0)
    try:
        process = await _create_platform_compatible_process(
            command=_get_executable_command(command), args=args, env=get_default_environment(), errlog=sys.stderr
        )
    except OSError:
        for stream in (read_stream, write_stream, read_stream_writer, write_stream_reader):
            await stream.aclose()
        raise

    async def read_messages() -> None:
        assert process.stdout is not None
        try:
            async with read_stream_writer:
                async for line in _lines(process.stdout, message_size.MAX_MESSAGE_BYTES):
                    if not line.strip():
                        continue
                    try:
                        message = types.JSONRPCMessage.model_validate_json(line)
                    except ValueError as error:  # the session logs it, as the SDK's reader does
                        await read_stream_writer.send(error)
                        continue
                    await read_stream_writer.send(SessionMessage(message))
        except anyio.ClosedResourceError:
            await anyio.lowlevel.checkpoint()

    async def write_messages() -> None:
        assert process.stdin is not None
        try:
            async with write_stream_reader:
                async for session_message in write_stream_reader:
                    json = session_message.message.model_dump_json(by_alias=True, exclude_none=True)
                    await process.stdin.send((json + "\n").encode())
        except anyio.ClosedResourceError:
            await anyio.lowlevel.checkpoint()

    async with anyio.create_task_group() as task_group, process:
        task_group.start_soon(read_messages)
        task_group.start_soon(write_messages)
        try:
            yield read_stream, write_stream
        finally:
            # As the SDK ends a server: its input closed, then terminated, then killed.
            if process.stdin is not None:
                try:
                    await process.stdin.aclose()
                except Exception:  # closed already
                    pass
            try:
                with anyio.fail_after(PROCESS_TERMINATION_TIMEOUT):
                    await process.wait()
            except TimeoutError:
                await _terminate_process_tree(process)
            except ProcessLookupError:
                pass
            for stream in (read_stream, write_stream, read_stream_writer, write_stream_reader):
                await stream.aclose()
