#!/usr/bin/env python3
"""A scripted model server on 127.0.0.1 for driving the real agent clients.

usage: mock_model_server.py DIR SCRIPT [SHELL]

Listens on a free port of 127.0.0.1 (written to DIR/port once ready) and
appends every request to DIR/requests.jsonl as {"method", "path", "body"}
(body parsed as JSON when it is JSON). It speaks two wire protocols, each
answering by one of two scripts.

SCRIPT "search":
- Anthropic Messages (POST .../v1/messages, streamed as server-sent events
  when asked): a request offering the Grep tool is answered by script: first
  a Grep call for "needle", then the Bash calls "rg -n needle" and
  "grep -rn needle .", then the text "done". Other requests (titles, probes) get the text "ok".
- OpenAI Responses (POST .../responses, server-sent events): first a shell
  call "rg -n needle" (exec_command when offered, in SHELL when given, else
  shell), then "done".

SCRIPT "impact", a call of the MCP tool impact of the server quorvel-code
with {"target": "needle"}, then "done":
- Anthropic Messages: a request that offers the tool calls it; one that
  offers only ToolSearch (Claude Code names MCP tools without their schema
  until they are looked up) first looks it up with "select:<name>". Requests
  that offer neither get the text "ok".
- OpenAI Responses: the tool in its namespace mcp__quorvel_code, as Codex
  offers MCP tools.

Exits when its standard input closes, and after 600 seconds at the latest.
"""
import http.server
import json
import os
import sys
import threading

LIFETIME_SECONDS = 600
SEARCH = "rg -n needle"
RECURSIVE_GREP = "grep -rn needle ."

out_dir = sys.argv[1]
script = sys.argv[2]
exec_shell = sys.argv[3] if len(sys.argv) > 3 else None
IMPACT_TOOL = "mcp__quorvel-code__impact"
IMPACT_INPUT = {"target": "needle"}
log_lock = threading.Lock()


def record(entry):
    with log_lock:
        with open(os.path.join(out_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def sse(events):
    return "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()


def tool_uses(body):
    return [block for m in body.get("messages", []) if m.get("role") == "assistant" and isinstance(m.get("content"), list)
            for block in m["content"] if block.get("type") == "tool_use"]


def anthropic_impact_step(body):
    """The next block of the impact script, and its stop reason."""
    tools = [t.get("name") for t in body.get("tools") or []]
    used = [block.get("name") for block in tool_uses(body)]
    if IMPACT_TOOL in used or not ({IMPACT_TOOL, "ToolSearch"} & set(tools)):
        return {"type": "text", "text": "done" if used else "ok"}, "end_turn"
    if IMPACT_TOOL in tools or "ToolSearch" in used:
        return {"type": "tool_use", "id": "toolu_impact", "name": IMPACT_TOOL, "input": IMPACT_INPUT}, "tool_use"
    return {"type": "tool_use", "id": "toolu_search", "name": "ToolSearch",
            "input": {"query": "select:" + IMPACT_TOOL}}, "tool_use"


def anthropic_reply(body):
    tools = [t.get("name") for t in body.get("tools") or []]
    calls = len(tool_uses(body))
    if script == "impact":
        block, stop = anthropic_impact_step(body)
    elif "Grep" not in tools or calls >= 3:
        block, stop = {"type": "text", "text": "done" if "Grep" in tools else "ok"}, "end_turn"
    elif calls == 0:
        block, stop = {"type": "tool_use", "id": "toolu_grep", "name": "Grep", "input": {"pattern": "needle"}}, "tool_use"
    else:
        command = SEARCH if calls == 1 else RECURSIVE_GREP
        block = {"type": "tool_use", "id": f"toolu_bash_{calls}", "name": "Bash",
                 "input": {"command": command, "description": "Search for needle"}}
        stop = "tool_use"
    message = {"id": f"msg_{calls}", "type": "message", "role": "assistant", "model": body.get("model", "m"),
               "content": [block], "stop_reason": stop, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 5}}
    if not body.get("stream"):
        return "application/json", json.dumps(message).encode()
    start = dict(message, content=[], stop_reason=None)
    if block["type"] == "text":
        opening = {"type": "text", "text": ""}
        delta = {"type": "text_delta", "text": block["text"]}
    else:
        opening = dict(block, input={})
        delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
    return "text/event-stream", sse([
        {"type": "message_start", "message": start},
        {"type": "content_block_start", "index": 0, "content_block": opening},
        {"type": "content_block_delta", "index": 0, "delta": delta},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None}, "usage": {"output_tokens": 5}},
        {"type": "message_stop"},
    ])


def responses_reply(body):
    items = body.get("input") or []
    calls = sum(1 for item in items if isinstance(item, dict) and item.get("type") == "function_call")
    tools = [t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)]
    if calls == 0 and script == "impact":
        item = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "impact",
                "namespace": "mcp__quorvel_code", "arguments": json.dumps(IMPACT_INPUT)}
    elif calls == 0:
        if "exec_command" in tools:
            name, arguments = "exec_command", {"cmd": SEARCH}
            if exec_shell:
                arguments["shell"] = exec_shell
        else:
            name, arguments = "shell", {"command": ["bash", "-lc", SEARCH]}
        item = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": name,
                "arguments": json.dumps(arguments)}
    else:
        item = {"type": "message", "id": "msg_1", "role": "assistant",
                "content": [{"type": "output_text", "text": "done", "annotations": []}]}
    usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
    return "text/event-stream", sse([
        {"type": "response.created", "response": {"id": f"resp_{calls}"}},
        {"type": "response.output_item.done", "output_index": 0, "item": item},
        {"type": "response.completed", "response": {"id": f"resp_{calls}", "usage": usage}},
    ])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, content_type, data):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        record({"method": "GET", "path": self.path, "body": None})
        if self.path.split("?")[0].endswith("/models"):
            self.reply(200, "application/json", b'{"data":[],"models":[]}')
        else:
            self.reply(404, "application/json", b'{"error":{"type":"not_found","message":"not here"}}')

    def do_HEAD(self):
        record({"method": "HEAD", "path": self.path, "body": None})
        self.reply(200, "text/plain", b"")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        record({"method": "POST", "path": self.path, "body": body})
        path = self.path.split("?")[0]
        if path.endswith("/messages/count_tokens"):
            self.reply(200, "application/json", b'{"input_tokens":10}')
        elif path.endswith("/messages") and isinstance(body, dict):
            self.reply(200, *anthropic_reply(body))
        elif path.endswith("/responses") and isinstance(body, dict):
            self.reply(200, *responses_reply(body))
        else:
            self.reply(404, "application/json", b'{"error":{"type":"not_found","message":"not here"}}')


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = os.path.join(out_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(out_dir, "port"))
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(LIFETIME_SECONDS)


if __name__ == "__main__":
    main()
