"""A stdio MCP server that lists its tools one per page, handing a cursor on with each; each tool answers
with a text of as many bytes as its call's `size` asks.

`paging_server.py PAGES [SECONDS]`: the listing ends after PAGES pages (`endless`: never), each page
answered after SECONDS.
"""

import json
import sys
import time


def main() -> None:
    pages = None if sys.argv[1] == "endless" else int(sys.argv[1])
    pause = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    listed = 0
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message:
            continue  # a notification
        result: dict = {}
        if message["method"] == "initialize":
            result = {
                "protocolVersion": message["params"]["protocolVersion"],
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "paging", "version": "1"},
            }
        elif message["method"] == "tools/list":
            time.sleep(pause)
            listed += 1
            result = {"tools": [{"name": f"tool_{listed}", "inputSchema": {"type": "object", "properties": {}}}]}
            if pages is None or listed < pages:
                result["nextCursor"] = f"page-{listed}"  # a fresh cursor every time
        elif message["method"] == "tools/call":
            size = message["params"]["arguments"]["size"]
            result = {"content": [{"type": "text", "text": "x" * size}], "isError": False}
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
