"""One stdio session of the tool server with the official MCP client."""
import json
import os
import sys

import anyio
import pytest

mcp = pytest.importorskip("mcp")
from mcp.client.stdio import StdioServerParameters, stdio_client  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402


def run_calls(calls, env=None):
    """Each (tool, arguments) in one session: the parsed result, or (code, message) of the error."""
    params = StdioServerParameters(command=sys.executable,
                                   args=["-c", "import velmor_decoder_v3 as v; v.run_mcp_server()"],
                                   env=dict(os.environ) if env is None else env)

    async def session():
        out = []
        async with stdio_client(params, errlog=sys.stderr) as (read, write):
            async with mcp.ClientSession(read, write) as s:
                await s.initialize()
                for name, arguments in calls:
                    try:
                        r = await s.call_tool(name, arguments)
                        assert len(r.content) == 1 and r.content[0].type == "text"
                        out.append(json.loads(r.content[0].text))
                    except MCPError as e:
                        out.append((e.code, e.message))
        return out

    return anyio.run(session)
