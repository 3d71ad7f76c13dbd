#!/usr/bin/env bash
# Warm answers of the MCP server (its second and later calls) on a large
# index (the standard library eight times, over 10,000 files): the 95th
# percentile of context and impact --depth 3 beside the goal (50 ms), and
# the file-system calls each warm call makes (strace -f -c, file and stat
# calls, a run of warm calls less a run without, per call), which must not
# grow with the tree. Then the symbol with the most callers of the
# standard library's index: impact --depth 3 and context as a new process
# (goal: 300 ms) and warm, each answer bounded like any other.
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
calls=${QUORVEL_BENCH_MCP_CALLS:-100}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/bench_env.sh"

large=$("$here/make_large_corpus.sh" "$corpus" "$(dirname "$corpus")/large-corpus")
for repo in "$corpus" "$large"; do
  if [ ! -f "$repo/.git/quorvel-code/kg.refs" ] &&
    ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$repo" --out-dir "$repo/.git/quorvel-code" \
      >"$work/build.log" 2>&1; then
    echo "warm queries: skipped: could not index $repo"
    exit 0
  fi
done
if ! command -v strace >/dev/null; then
  echo "warm queries: strace not found: the file-system calls are not counted"
fi

python3 - "$calls" "$bin" "$corpus" "$large" "$work" <<'PY'
import json, os, re, shutil, subprocess, sys, time
calls, binary, corpus, large, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

class Server:
    def __init__(self, cwd, wrap=()):
        self.p = subprocess.Popen([*wrap, binary, "mcp"], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                "clientInfo": {"name": "bench", "version": "1"}})
    def ask(self, method, params):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        t = time.perf_counter()
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        return json.loads(line), (time.perf_counter() - t) * 1000, len(line)
    def call(self, name, args):
        reply, ms, size = self.ask("tools/call", {"name": name, "arguments": args})
        if reply.get("result", {}).get("isError", True):
            raise SystemExit(f"  {name} {args}: failed: {json.dumps(reply)[:300]}")
        return reply, ms, size
    def close(self):
        self.p.stdin.close()
        return self.p.wait()

def p95(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.95))]

def indexed_files(repo):
    with open(os.path.join(repo, ".git/quorvel-code/kg.incr.json")) as f:
        return len(json.load(f).get("manifest", {}))

cases = [("context", {"symbol": "copy0/posixpath.py:join"}),
         ("impact --depth 3", {"target": "copy0/posixpath.py:join", "depth": 3})]
files = indexed_files(large)
s = Server(large)
_, first, _ = s.call(*[(n.split()[0], a) for n, a in cases][0])
print(f"  large index ({files} files): first call {first:.0f} ms (loads the index and sets the watches)")
for name, args in cases:
    times = [s.call(name.split()[0], args)[1] for _ in range(calls)]
    print(f"  warm {name} copy0/posixpath.join: p95 {p95(times):.1f} ms (goal: within 50 ms), {calls} calls")
s.close()

# File-system calls per warm call: a run of warm calls less a run without.
if shutil.which("strace"):
    def traced(warm):
        out = os.path.join(work, f"strace.{warm}")
        t = Server(large, ["strace", "-f", "-c", "-e", "trace=%file,%stat", "-o", out])
        t.call("context", cases[0][1])
        for i in range(warm):
            t.call(cases[i % 2][0].split()[0], cases[i % 2][1])
        t.close()
        with open(out) as f:
            totals = [l for l in f if l.strip().endswith("total")]
        return int(totals[-1].split()[3]) if totals else 0
    warm = 20
    per_call = (traced(warm) - traced(0)) / warm
    print(f"  file-system calls per warm call: {per_call:.1f} (file and stat calls; "
          f"goal: a few, whatever the tree's {files} files)")

# The symbol of the standard library with the most callers.
with open(os.path.join(corpus, ".git/quorvel-code/kg.graph.json")) as f:
    graph = json.load(f)
callers = {}
for source, target, attrs in graph["edges"]:
    if "invokes" in json.dumps(attrs):
        callers[target] = callers.get(target, 0) + 1
target, count = max(callers.items(), key=lambda kv: kv[1])
del graph
for name, args in [("impact", [target, "--depth", "3"]), ("context", [target])]:
    times, size = [], 0
    for _ in range(5):
        t = time.perf_counter()
        r = subprocess.run([binary, name, *args, "--json"], cwd=corpus, capture_output=True)
        times.append((time.perf_counter() - t) * 1000)
        if r.returncode != 0:
            raise SystemExit(f"  {name} {target}: failed: {r.stderr.decode(errors='replace')[:300]}")
        size = len(r.stdout)
    times.sort()
    print(f"  {name} {target} ({count} callers) as a new process: median {times[2]:.0f} ms "
          f"(goal: within 300 ms), answer {size} bytes")
s = Server(corpus)
s.call("impact", {"target": target, "depth": 3})
times = []
for _ in range(max(1, calls // 5)):
    _, ms, size = s.call("impact", {"target": target, "depth": 3})
    times.append(ms)
print(f"  warm impact --depth 3 {target}: p95 {p95(times):.1f} ms (goal: within 50 ms), reply {size} bytes")
s.close()
PY
