"""An A2A peer written without the SDK that answers with one text artifact of the size the message names.

The message "<size>" asks for one text part of that many letters; "<count> parts" for that many text
parts of one letter each; "<count> pieces" for that many pieces of ten letters, streamed one appended to
the other (a whole task holds them as parts). Argument: the port. `message/stream` streams the task, the artifact and the completion as server-sent
events; `message/send` answers with the whole completed task.
"""

import json
import sys

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route


async def endpoint(request: Request) -> Response:
    body = await request.json()
    size, _, shape = body["params"]["message"]["parts"][0]["text"].partition(" ")
    ids = {"taskId": "t-1", "contextId": "c-1"}
    if shape in ("parts", "pieces"):
        parts = [{"kind": "text", "text": "x" * (10 if shape == "pieces" else 1)}] * int(size)
    else:
        parts = [{"kind": "text", "text": "x" * int(size)}]
    artifact = {"artifactId": "a-1", "name": "answer", "parts": parts}

    def answer(result: dict) -> dict:
        return {"jsonrpc": "2.0", "id": body["id"], "result": result}

    if body["method"] == "message/send":
        task = {"kind": "task", "id": "t-1", "contextId": "c-1", "status": {"state": "completed"}, "artifacts": [artifact]}
        return JSONResponse(answer(task))

    async def events():
        yield f"data: {json.dumps(answer({'kind': 'task', 'id': 't-1', 'contextId': 'c-1', 'status': {'state': 'working'}}))}\n\n"
        pieces = [{**artifact, "parts": [part]} for part in parts] if shape == "pieces" else [artifact]
        for number, piece in enumerate(pieces, start=1):
            update = {"kind": "artifact-update", **ids, "artifact": piece, "append": number > 1, "lastChunk": number == len(pieces)}
            yield f"data: {json.dumps(answer(update))}\n\n"
        yield f"data: {json.dumps(answer({'kind': 'status-update', **ids, 'status': {'state': 'completed'}, 'final': True}))}\n\n"

    return StreamingResponse(events(), media_type="text/event-stream")


uvicorn.run(Starlette(routes=[Route("/", endpoint, methods=["POST"])]), host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
