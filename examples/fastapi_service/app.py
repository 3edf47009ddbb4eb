"""An agent tool endpoint behind the Tarvex middleware.

Every tool call an agent posts to /tools/{name} is audited before the
handler runs; a non-compliant call gets 403 with the verdict, the healing
payload and the statutory references, and every decision is a signed block
in the trail. Configuration, read at start-up (a missing or unusable key
stops the server before it accepts a request):

    TARVEX_TRAIL_KEY   Ed25519 private key file written by `tarvex keygen`
    TARVEX_TRAIL_DIR   the trail's directory (default: .tarvex)
    TARVEX_MODE        block (default) or report

Run it with `examples/fastapi_service/run.sh` (see README.md there).
"""

from __future__ import annotations

import os

from fastapi import FastAPI
from pydantic import BaseModel

from tarvex.asgi import TarvexMiddleware
from tarvex.trail import Trail, TrailKey

key = TrailKey.ed25519_private(os.environ["TARVEX_TRAIL_KEY"])
trail = Trail(key, os.environ.get("TARVEX_TRAIL_DIR", ".tarvex"))

app = FastAPI(title="Agent tools behind Tarvex")
app.add_middleware(TarvexMiddleware, trail=trail, mode=os.environ.get("TARVEX_MODE", "block"),
                   max_body=256 * 1024)


class ToolCall(BaseModel):
    agent: str
    arguments: dict


@app.post("/tools/{name}")
async def run_tool(name: str, call: ToolCall) -> dict:
    # A real service would dispatch to the tool here.
    return {"tool": name, "agent": call.agent, "status": "done",
            "result": f"{name} ran with {sorted(call.arguments)}"}
