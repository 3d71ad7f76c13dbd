#!/usr/bin/env bash
# The workload daemon's replies as their clients read them, on this build
# and, measured in the same run, on the build before replies were made as
# they are read (commit 43d1907, built once into the benchmarks' cache; its
# figures are left out when that commit cannot be had): the replies to a
# table of requests byte for byte; 20 greps answering 17 MB started every
# second for 15 s, on an idle machine and with every processor kept busy by
# another program (goal: their median within 5 times one grep alone); and
# the time real runs of the program take for `workloads ls`, `status` and
# `grep lorem` every half second for 30 s, on an idle daemon and beside 64
# peers that never read their replies and 32 that read 1 KB a second (goal:
# every one answered, whole, and their 95th percentile at most twice the
# idle daemon's).
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
bin=$build/quorvel-code
# Built before the scratch home takes the place of the user's.
reference=$("$(dirname "$0")/reference_daemon.sh" 43d1907)
source "$(dirname "$0")/bench_env.sh"
export QUORVEL_SKIP_MIGRATIONS=1 QUORVEL_TELEMETRY_DISABLED=1 QUORVEL_SKIP_DAEMON_WARM=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# 2,002 workloads of 100 lines each holding "lorem": `grep lorem` answers
# about 17 MB.
python3 - "$work/lorem17.json" <<'PY'
import json, sys
item = "lorem ipsum dolor sit amet, consectetur adipiscing elit"
workloads = [{"id": f"svc-{i}", "items": [f"{item} {i} {k}" for k in range(100)]} for i in range(2002)]
with open(sys.argv[1], "w") as f:
    json.dump({"version": "lorem17", "workloads": workloads}, f)
PY

cat >"$work/replies_bench.py" <<'PY'
import json, os, socket, statistics, subprocess, threading, time

class Daemon:
    """A daemon of one build serving one topology in a cache directory of its own."""
    def __init__(self, program, work, name, topology, schema=None):
        self.program = program
        self.cache = os.path.join(work, name)
        os.makedirs(self.cache)
        config = {"mockTopologyPath": topology}
        if schema:
            config["mockSchemaPath"] = schema
        with open(os.path.join(self.cache, "config.json"), "w") as f:
            json.dump(config, f)
        self.env = dict(os.environ, QUORVEL_CACHE_DIR=self.cache, HOME=self.cache)
        with open(os.path.join(self.cache, "wm.log"), "a") as log:
            self.process = subprocess.Popen([program, "daemon", "run"], env=self.env, stderr=log)
        self.socket = os.path.join(self.cache, "wm.sock")
        for _ in range(6000):
            try:
                if b"workloads=0 " not in self.ask(b'{"cmd":"status"}\n'):
                    break
            except OSError:
                pass
            time.sleep(0.01)

    def ask(self, line):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.socket)
        s.sendall(line)
        data = bytearray()
        while chunk := s.recv(1 << 20):
            data += chunk
        s.close()
        return bytes(data)

    def stop(self):
        try:
            self.ask(b'{"cmd":"shutdown"}\n')
        except OSError:
            pass
        self.process.wait()

def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")
PY
export PYTHONPATH=$work

# The replies to a table of requests, byte for byte as the build before
# sends them: documents with every kind of value, text that needs escaping,
# a long line, and each command's flags and errors.
python3 - "$bin" "${reference:-}" "$work" <<'PY'
import json, sys
from replies_bench import Daemon

program, reference, work = sys.argv[1:4]
workloads = []
for i in range(400):
    workloads.append({"id": f"svc-{i}", "name": f"Service {i} \u6ce8\u6587 caf\u00e9", "owner": f"team-{i % 7}",
                      "replicas": i % 3, "enabled": i % 2 == 0, "tags": ["a", "b"] if i % 5 else [], "note": None,
                      "outbound_calls": [{"target": {"host": f"postgres-{i % 11}.internal"}}, {"target": {"host": "redis"}}],
                      "description": "lorem ipsum\nsecond line \"quoted\" \t tab " + "x" * (i * 7 % 300)})
workloads.append({"id": "big", "pad": "z" * 300000 + " lorem end"})
with open(f"{work}/table.json", "w") as f:
    json.dump({"version": "table", "workloads": workloads}, f)
with open(f"{work}/schema.json", "w") as f:
    json.dump({"version": "1.0", "fields": ["a", "b"]}, f)
requests = [{"cmd": "ls", "args": a} for a in ([], ["-l"], ["-x"])]
requests += [{"cmd": "read", "args": a} for a in (
    ["svc-1"], ["svc-1", "svc-2", "svc-1.json", "nope"], ["big"], ["svc-1", "svc-2", "--field", "outbound_calls"],
    ["svc-5", "--field", "/outbound_calls/0/target/host"], ["svc-5", "svc-6", "--field", "description"],
    ["svc-5", "--field", "nope"], ["big", "svc-1", "--field", "pad"], [])]
requests += [{"cmd": "find", "args": a} for a in (
    [], ["--print-id"], ["-iname", "SVC-2*", "--print-id"], ["--has", "tags"], ["-name", "["],
    ["--has-value", "outbound_calls[].target.host=postgres-3*"], ["-type", "d"])]
requests += [{"cmd": "grep", "args": a, "color": c} for a, c in (
    (["lorem"], False), (["-n", "-C", "2", "quoted"], False), (["-c", "svc"], False), (["-l", "postgres-1"], False),
    (["-v", "x"], False), (["-M", "20", "line"], False), (["-n", "host"], True), (["-i", "CAFÉ"], False),
    (["-m", "1", "-n", "redis"], False), (["-g", "svc-1*", "-c", "lorem"], False), (["("], False), (["nothing"], False))]
requests += [{"cmd": c, "args": []} for c in ("ping", "status", "schema", "skill", "PING")]
lines = [(json.dumps(r, ensure_ascii=False) + "\n").encode() for r in requests]
lines += [b'{"args":[]}\n', b'{"cmd":"ping","cmd":"ping"}\n', b'{"cmd":"p\xffng"}\n', b'  {"cmd":"ping"}  \r\n']
if not reference:
    print(f"replies to {len(lines)} requests byte for byte as before: 43d1907 not at hand")
    sys.exit(0)
daemons = [Daemon(p, work, n, f"{work}/table.json", f"{work}/schema.json") for p, n in ((program, "table-now"), (reference, "table-before"))]
same = [daemons[0].ask(line) == daemons[1].ask(line) for line in lines]
for d in daemons:
    d.stop()
differ = [lines[i][:60] for i, s in enumerate(same) if not s]
print(f"replies to {len(lines)} requests byte for byte as before: {sum(same)} (goal: all)" +
      (f"; differ: {differ}" if differ else ""))
PY

# 20 greps of 17 MB started every second for 15 s, timed from each one's
# request to the end of its reply, beside one grep alone.
python3 - "$bin" "${reference:-}" "$work" "$build/wm_request_bench" <<'PY'
import os, subprocess, sys
from replies_bench import Daemon

program, reference, work, timer = sys.argv[1:5]
grep = '{"cmd":"grep","args":["lorem"]}'

def timed(daemon, *args):
    out = subprocess.run([timer, daemon.socket, *map(str, args)], check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return float(fields["median_ms"]), fields["whole"]

def measure(binary, name):
    daemon = Daemon(binary, work, name, f"{work}/lorem17.json")
    alone, _ = timed(daemon, 10, grep)
    figures = {"alone": alone}
    figures["idle"] = timed(daemon, 1, grep, 20, 15)
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
    try:
        figures["busy"] = timed(daemon, 1, grep, 20, 15)
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    daemon.stop()
    return figures

results = [("now", measure(program, "paced-now"))]
if reference:
    results.append(("before", measure(reference, "paced-before")))
for name, r in results:
    for load in ("idle", "busy"):
        median, whole = r[load]
        print(f"20 greps of 17 MB a second for 15 s, {load} machine ({name}): median {median:.0f} ms = "
              f"{median / r['alone']:.1f}x one alone ({r['alone']:.0f} ms), {whole} whole (goal: within 5x, all)")
PY

# Real runs of the program every half second for 30 s, on an idle daemon and
# beside 64 peers that never read their replies and 32 that read them at
# 1 KB/s; each run's time, start to exit, and whether its output was whole.
python3 - "$bin" "${reference:-}" "$work" <<'PY'
import socket, subprocess, sys, threading, time
from replies_bench import Daemon, percentile

program, reference, work = sys.argv[1:4]
commands = [["workloads", "ls"], ["workloads", "status"], ["workloads", "grep", "lorem"]]
grep_line = b'{"cmd":"grep","args":["lorem"]}\n'

def rounds(daemon, seconds):
    quiet = [subprocess.run([daemon.program, *c], env=daemon.env, capture_output=True).stdout for c in commands]
    times = {c[-1]: [] for c in commands}
    failed = 0
    lock = threading.Lock()
    def run(i):
        nonlocal failed
        start = time.monotonic()
        out = subprocess.run([daemon.program, *commands[i]], env=daemon.env, capture_output=True)
        took = (time.monotonic() - start) * 1000
        with lock:
            times[commands[i][-1]].append(took)
            failed += out.returncode != 0 or out.stdout != quiet[i]
    begin = time.monotonic()
    threads = []
    for k in range(seconds * 2):
        time.sleep(max(0, begin + k * 0.5 - time.monotonic()))
        for i in range(len(commands)):
            t = threading.Thread(target=run, args=(i,))
            t.start()
            threads.append(t)
    for t in threads:
        t.join()
    return times, failed

def hostile(daemon, stop):
    """64 peers that never read, 32 that read 1 KB a second; how many of them the daemon closed."""
    idle = []
    for _ in range(64):
        s = socket.socket(socket.AF_UNIX)
        s.connect(daemon.socket)
        s.sendall(grep_line)
        idle.append(s)
    closed = []
    def slow():
        s = socket.socket(socket.AF_UNIX)
        s.connect(daemon.socket)
        s.sendall(grep_line)
        while not stop.is_set():
            if not s.recv(1024):
                closed.append(1)
                return
            stop.wait(1)
        s.close()
    readers = [threading.Thread(target=slow) for _ in range(32)]
    for r in readers:
        r.start()
    return idle, readers, closed

def measure(binary, name):
    daemon = Daemon(binary, work, name, f"{work}/lorem17.json")
    quiet_times, quiet_failed = rounds(daemon, 30)
    stop = threading.Event()
    idle, readers, closed = hostile(daemon, stop)
    time.sleep(2)
    busy_times, busy_failed = rounds(daemon, 30)
    stop.set()
    for r in readers:
        r.join()
    for s in idle:
        s.close()
    daemon.stop()
    return quiet_times, quiet_failed, busy_times, busy_failed, len(closed)

results = [("now", measure(program, "honest-now"))]
if reference:
    results.append(("before", measure(reference, "honest-before")))
for name, (quiet, quiet_failed, busy, busy_failed, closed) in results:
    runs = sum(len(v) for v in busy.values())
    figures = ", ".join(f"{c} {percentile(busy[c], 0.95):.0f} ms = {percentile(busy[c], 0.95) / percentile(quiet[c], 0.95):.1f}x "
                        f"idle {percentile(quiet[c], 0.95):.0f} ms" for c in quiet)
    print(f"runs of the program every 0.5 s for 30 s beside 64 non-readers and 32 readers at 1 KB/s ({name}): "
          f"{runs - busy_failed} of {runs} answered whole ({quiet_failed} failed on the idle daemon), "
          f"{closed} slow readers closed; 95th percentile {figures} (goal: all whole, each at most 2x idle)")
PY
