#!/usr/bin/env bash
# The MCP server on the corpus's own index, spoken to as a client does over
# pipes: the first tools/list after the start, context and impact --depth 3
# of widely used functions (100 calls each, after the first call that loads
# the index), changes of a 10-file diff, and the server's memory; each
# figure beside its goal.
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
calls=${QUORVEL_BENCH_MCP_CALLS:-100}

source "$(dirname "$0")/bench_env.sh"

index_corpus_with_a_diff "mcp server"

python3 - "$calls" "$bin" "$corpus" "$work/tree" <<'PY'
import json, subprocess, sys, time
calls, binary, corpus, tree = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

class Server:
    def __init__(self, cwd):
        self.start = time.perf_counter()
        self.p = subprocess.Popen([binary, "mcp"], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.next_id = 0
    def ask(self, method, params):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        t = time.perf_counter()
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        return json.loads(line), (time.perf_counter() - t) * 1000, len(line)
    def memory(self):
        fields = {}
        with open(f"/proc/{self.p.pid}/status") as f:
            for l in f:
                k, _, v = l.partition(":")
                fields[k] = v.strip()
        return fields.get("VmRSS", "?"), fields.get("VmHWM", "?")
    def close(self):
        self.p.stdin.close()
        return self.p.wait()

def pct(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * q))]

def tool(name, args):
    return {"name": name, "arguments": args}

s = Server(corpus)
s.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
listed, _, _ = s.ask("tools/list", {})
since_start = (time.perf_counter() - s.start) * 1000
print(f"  tools/list answered {since_start:.0f} ms after the start (goal: within 100 ms), "
      f"{len(listed['result']['tools'])} tools")

cases = [
    ("context posixpath.join", tool("context", {"symbol": "posixpath.py:join"})),
    ("impact --depth 3 posixpath.join", tool("impact", {"target": "posixpath.py:join", "depth": 3})),
    ("impact --depth 3 ntpath.join", tool("impact", {"target": "ntpath.py:join", "depth": 3})),
]
reply, first, _ = s.ask("tools/call", cases[0][1])
print(f"  first tool call (loads the index): {first:.0f} ms")
for name, params in cases:
    times, size, failed = [], 0, None
    for _ in range(calls):
        reply, ms, size = s.ask("tools/call", params)
        if reply.get("result", {}).get("isError", True):
            failed = json.dumps(reply)[:200]
            break
        times.append(ms)
    if failed:
        print(f"  {name}: failed: {failed}")
        continue
    print(f"  {name}: p50 {pct(times, 0.5):.1f} ms, p95 {pct(times, 0.95):.1f} ms (goal: p95 within 50 ms), "
          f"reply {size} bytes, {calls} calls")
rss, peak = s.memory()
print(f"  server memory after {len(cases) * calls + 1} calls: resident {rss}, peak {peak} (stated, no goal)")
s.close()

t = Server(tree)
t.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
t.ask("tools/call", tool("find_symbol", {"query": "join"}))  # loads the index
times, failed = [], None
for _ in range(max(1, calls // 5)):
    reply, ms, size = t.ask("tools/call", tool("changes", {}))
    if reply.get("result", {}).get("isError", True):
        failed = json.dumps(reply)[:200]
        break
    times.append(ms)
if failed:
    print(f"  changes (10 files): failed: {failed}")
else:
    print(f"  changes (10 files): p50 {pct(times, 0.5):.0f} ms, p95 {pct(times, 0.95):.0f} ms "
          f"(goal: within 200 ms), reply {size} bytes, {len(times)} calls")
t.close()
PY
