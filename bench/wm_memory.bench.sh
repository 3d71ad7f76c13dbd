#!/usr/bin/env bash
# The workload daemon's memory under hostile load, each figure the growth of
# its peak resident memory (VmHWM, reset before each step) over what it held
# before: 20 syncs at once against one, a read naming one 5 MB workload
# 2,000 times, the stored size of a topology against its source's, and
# topologies too large to store (10 MB of deep nesting, a 6 GB sparse file);
# then its peak and settled memory under 600 peers that never read their
# replies of 17 MB, large replies and bursts, what it gives back after
# bursts, and the memory request lines still arriving take. Where a figure
# has one, beside the build before replies were made as they are read
# (commit 43d1907, built once into the benchmarks' cache, left out when that
# commit cannot be had), measured in the same run.
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
bin=$build/quorvel-code
# Built before the scratch home takes the place of the user's.
reference=$("$(dirname "$0")/reference_daemon.sh" 43d1907)
source "$(dirname "$0")/bench_env.sh"
export QUORVEL_SKIP_MIGRATIONS=1 QUORVEL_TELEMETRY_DISABLED=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG

# What both daemons' measurements share, imported by each script below.
cat >"$work/wm_bench.py" <<'PY'
import json, os, socket, time

MB = 1048576

class Daemon:
    def __init__(self, pid, cache):
        self.pid, self.cache = pid, cache
        self.socket = os.path.join(cache, "wm.sock")

    def ask(self, cmd, args=(), timeout=None):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        s.connect(self.socket)
        s.sendall((json.dumps({"cmd": cmd, "args": list(args)}) + "\n").encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        s.close()
        return json.loads(data)

    def status_answered(self):
        """Whether a status is answered, within the 2 s a user waits."""
        try:
            return self.ask("status", timeout=2)["exit"] == 0
        except (OSError, ValueError):
            return False

    def memory(self, key):
        """A line of the daemon's /proc status in bytes ("VmRSS", "VmHWM")."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def reset_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the resident memory now

    def wait_for(self, status_prefix):
        for _ in range(3000):
            try:
                if self.ask("status")["stdout"].startswith(status_prefix):
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise SystemExit(f"wm_memory: the daemon did not load {status_prefix}")

def unended_lines(daemon, count=1000):
    """Peers that each send up to 1 MB of a line, a piece to each in turn, until the daemon takes no more."""
    piece = b"x" * 65536
    peers = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        s.connect(daemon.socket)
        s.setblocking(False)
        peers.append([s, 0])
    idle = 0
    while idle < 50 and any(sent < MB for _, sent in peers):
        moved = False
        for p in peers:
            if p[1] >= MB:
                continue
            try:
                n = p[0].send(piece[: MB - p[1]])
                p[1] += n
                moved = moved or n > 0
            except BlockingIOError:
                pass
            except OSError:
                p[1] = MB  # dropped by the daemon
        idle = 0 if moved else idle + 1
        if not moved:
            time.sleep(0.01)
    return [s for s, _ in peers]
PY
export PYTHONPATH=$work

"$build/wm_sync_bench" generate "$work/large.json" 5000
printf '{"mockTopologyPath":"%s"}' "$work/large.json" >"$QUORVEL_CACHE_DIR/config.json"
"$bin" daemon run 2>>"$work/wm.log" &
listener=$!  # the daemon: stopped on exit

python3 - "$listener" "$QUORVEL_CACHE_DIR" "$work" <<'PY'
import json, os, sys, threading
from wm_bench import Daemon, MB

pid, cache, work = sys.argv[1], sys.argv[2], sys.argv[3]
daemon = Daemon(pid, cache)
ask = daemon.ask

def measured(step):
    """Runs step; gives (its result, the peak's growth over the resident memory before)."""
    daemon.reset_peak()
    before = daemon.memory("VmRSS")
    result = step()
    return result, daemon.memory("VmHWM") - before

def use(path):
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": path}, f)

daemon.wait_for("current=2026")
size = os.path.getsize(os.path.join(work, "large.json"))

# Syncs side by side. The mock source is read afresh by every sync.
_, one = measured(lambda: ask("sync"))
def parallel(n):
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(ask("sync"))) for _ in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    return replies
replies, twenty = measured(lambda: parallel(20))
print(f"20 syncs at once of a {size / MB:.0f} MB topology: peak +{twenty / MB:.0f} MB, "
      f"{twenty / one:.2f}x one sync's +{one / MB:.0f} MB (goal <= 1.5x: one sync at a time)")

# The stored size of an ordinary topology.
listing = ask("ls", ["-l"])["stdout"].splitlines()
stored = sum(int(line.split("\t")[0]) for line in listing)
print(f"stored workloads of that topology: {stored / MB:.0f} MB = {stored / size:.2f}x its source "
      f"(goal <= 8x, the bound)")

# One workload of 5 MB, named 2,000 times.
with open(os.path.join(work, "one.json"), "w") as f:
    json.dump({"version": "one", "workloads": [{"id": "big", "pad": "x" * (5 * MB)}]}, f)
use(os.path.join(work, "one.json"))
ask("sync")
reply, grew = measured(lambda: ask("read", ["big"] * 2000))
print(f"read naming one 5 MB workload 2,000 times: reply {len(reply['stdout']) / MB:.1f} MB "
      f"(goal: 5.0 MB, the workload once, not 2,000 times); peak +{grew / MB:.0f} MB")

# 10 MB of workloads nested 95 levels deep: each level a line of its own.
deep = "[" * 95 + "1" + "]" * 95
with open(os.path.join(work, "deep.json"), "w") as f:
    f.write('{"version":"deep","workloads":[')
    count = 10 * MB // (len(deep) + 30)
    f.write(",".join(f'{{"id":"w{i}","deep":{deep}}}' for i in range(count)))
    f.write("]}")
deep_size = os.path.getsize(os.path.join(work, "deep.json"))
use(os.path.join(work, "deep.json"))
reply, grew = measured(lambda: ask("sync"))
outcome = "refused" if "refused" in reply.get("error", "") else "NOT refused"
print(f"sync of {deep_size / MB:.0f} MB nested 95 deep: {outcome}; peak +{grew / MB:.0f} MB = "
      f"{grew / deep_size:.1f}x its source (goal: refused, <= 22x: at most 8x of text stored before "
      f"the refusal, and parsing, up to 13x for a text of brackets; storing it all took 230x)")

# A mock file of 6 GB that takes no disk.
with open(os.path.join(work, "sparse.json"), "w") as f:
    f.truncate(6 << 30)
use(os.path.join(work, "sparse.json"))
reply, grew = measured(lambda: ask("sync"))
outcome = "refused" if "cap" in reply.get("error", "") else "NOT refused"
print(f"sync of a 6 GB sparse mock file: {outcome}; peak +{grew / MB:.0f} MB (goal: nothing read, ~0 MB)")
ask("shutdown")
PY
wait "$listener" 2>/dev/null || true
listener=""

# 600 peers that each ask for a reply of 17 MB (a grep over 2,002 workloads)
# and never read it, on a fresh daemon of each build: its peak resident
# memory while they wait (goal: at most its idle size plus 32 MB), how often
# status is answered meanwhile (goal: all), and its resident memory once
# they are gone and it has been idle for 10 s (goal: within 8 MB of idle).
python3 - "$work/lorem17.json" <<'PY'
import json, sys
item = "lorem ipsum dolor sit amet, consectetur adipiscing elit"
workloads = [{"id": f"svc-{i}", "items": [f"{item} {i} {k}" for k in range(100)]} for i in range(2002)]
with open(sys.argv[1], "w") as f:
    json.dump({"version": "lorem17", "workloads": workloads}, f)
PY
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 - "$bin" "${reference:-}" "$work" <<'PY'
import json, os, select, socket, subprocess, sys, time
from wm_bench import Daemon, MB

program, reference, work = sys.argv[1:4]

def non_readers(binary, name):
    cache = os.path.join(work, name)
    os.makedirs(cache)
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": os.path.join(work, "lorem17.json")}, f)
    with open(os.path.join(cache, "wm.log"), "w") as log:
        process = subprocess.Popen([binary, "daemon", "run"], env=dict(os.environ, QUORVEL_CACHE_DIR=cache), stderr=log)
    daemon = Daemon(process.pid, cache)
    daemon.wait_for("current=lorem17 workloads=2002")
    reply = len(json.dumps(daemon.ask("grep", ["lorem"])))
    time.sleep(1)
    idle = daemon.memory("VmRSS")
    daemon.reset_peak()
    peers = []
    for _ in range(600):
        s = socket.socket(socket.AF_UNIX)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(daemon.socket)
        s.sendall(b'{"cmd":"grep","args":["lorem"]}\n')
        peers.append(s)
    poller = select.poll()
    for s in peers:
        poller.register(s, select.POLLIN)
    begun = set()
    answered = asked = 0
    end = time.monotonic() + 60
    while (len(begun) < len(peers) or asked < 20) and time.monotonic() < end:
        begun.update(fd for fd, _ in poller.poll(0))
        asked += 1
        answered += daemon.status_answered()
        time.sleep(0.2)
    peak = daemon.memory("VmHWM")
    for s in peers:
        s.close()
    time.sleep(12)  # the daemon gives its memory back after 10 s with nothing on hand
    settled = daemon.memory("VmRSS")
    daemon.ask("shutdown")
    process.wait()
    return reply, idle, peak, settled, len(begun), answered, asked

def line(name, figures):
    reply, idle, peak, settled, begun, answered, asked = figures
    return (f"600 peers not reading replies of {reply / MB:.0f} MB ({name}): {begun} replies begun; peak "
            f"{peak / MB:.0f} MB = idle {idle / MB:.0f} MB + {(peak - idle) / MB:.0f} MB (goal: + 32 MB at most); "
            f"status answered {answered} of {asked} times (goal: all); settled {settled / MB:.0f} MB once they left "
            f"(goal: within 8 MB of idle)")

print(line("now", non_readers(program, "unread-now")))
if reference:
    print(line("before", non_readers(reference, "unread-before")))
PY

# Large replies and bursts, on this build's daemon and, measured in the same
# run, on the build before: a 5 MB `read` asked 30 times in turn (its median
# time and the daemon's minor page faults a reply; goal: no slower than
# before), the same once the daemon has been idle long enough to give its
# memory back, 60 replies of 11 MB at once (goal: no slower than before),
# and bursts of 1,500 greps and 10,000 quick mixed requests sent all at once
# (goal: every one answered).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
python3 - "$work/replies.json" <<'PY'
import json, sys
item = {"text": 'lorem "ipsum" dolor sit amet, consectetur adipiscing elit\n' * 3}
def workload(name, count):
    return {"id": name, "items": [dict(item, name=f"{name}-{i}") for i in range(count)]}
text = "lorem ipsum dolor sit amet " * 40
small = [{"id": f"svc-{i}", "description": f"{text}{i}", "owner": f"team-{i % 40}"} for i in range(2000)]
with open(sys.argv[1], "w") as f:
    json.dump({"version": "replies", "workloads": [workload("big", 20000), workload("huge", 44000)] + small}, f)
PY
python3 - "$build/wm_request_bench" "$bin" "${reference:-}" "$work" <<'PY'
import json, os, resource, subprocess, sys, time
from wm_bench import Daemon, MB

timer, program, reference, work = sys.argv[1:5]
quiet = 10  # seconds of no reply on hand after which the daemon gives its memory back
files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
mixed_count = min(10000, files - 200)
grep_count = min(1500, files - 200)

def faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])

def timed(daemon, runs, request, peers=1):
    out = subprocess.run([timer, daemon.socket, str(runs), request, str(peers)], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return float(fields["median_ms"]), int(fields["reply_bytes"]), fields["whole"]

def start(binary, name):
    cache = os.path.join(work, name)
    os.makedirs(cache)
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": os.path.join(work, "replies.json")}, f)
    env = dict(os.environ, QUORVEL_CACHE_DIR=cache)
    with open(os.path.join(work, name + ".log"), "w") as log:
        process = subprocess.Popen([binary, "daemon", "run"], env=env, stderr=log)
    daemon = Daemon(process.pid, cache)
    daemon.wait_for("current=replies")
    return process, daemon

read = '{"cmd":"read","args":["big"]}'
huge = '{"cmd":"read","args":["huge"]}'
# Both builds' daemons at once, their timed runs taken in turn, so that a
# busy moment of the machine falls on both alike.
builds = [("now", program)] + ([("before", reference)] if reference else [])
daemons = {name: start(binary, name) for name, binary in builds}
results = {name: {"read": [], "huge": []} for name, _ in builds}
for name, (process, daemon) in daemons.items():
    timed(daemon, 3, read)
    results[name]["faults"] = faults(process.pid)
for _ in range(5):
    for name, (process, daemon) in daemons.items():
        ms, results[name]["read_bytes"], _ = timed(daemon, 6, read)
        results[name]["read"].append(ms)
for name, (process, daemon) in daemons.items():
    results[name]["read_faults"] = (faults(process.pid) - results[name]["faults"]) / 30
for _ in range(3):
    for name, (process, daemon) in daemons.items():
        ms, results[name]["huge_bytes"], whole = timed(daemon, 1, huge, 60)
        results[name]["huge"].append(ms)
        results[name]["huge_whole"] = whole
time.sleep(quiet + 2)
for name, (process, daemon) in daemons.items():
    before = faults(process.pid)
    results[name]["cold_ms"], _, _ = timed(daemon, 1, read)
    results[name]["cold_faults"] = faults(process.pid) - before
grep = '{"cmd":"grep","args":["-c","[a-z]+ [a-z]+ [0-9]"]}'
mixed = "\n".join(['{"cmd":"read","args":["svc-7"]}', '{"cmd":"find","args":["-name","svc-1*"]}',
                   '{"cmd":"grep","args":["-l","team-3"]}', '{"cmd":"ls","args":[]}'])
for name, (process, daemon) in daemons.items():
    r = results[name]
    _, _, r["grep_whole"] = timed(daemon, 1, grep, grep_count)
    _, _, r["mixed_whole"] = timed(daemon, 1, mixed, mixed_count)
    r["read_ms"] = sorted(r["read"])[len(r["read"]) // 2]
    r["huge_ms"] = sorted(r["huge"])[len(r["huge"]) // 2]
    daemon.ask("shutdown")
    process.wait()
now = results["now"]
ref = results.get("before")
def before(text):
    """The same figures of the reference, in the same words."""
    return f" (before: {text.format(**ref)})" if ref else ""
ratio = f" = {now['read_ms'] / ref['read_ms']:.2f}x before" if ref else ""
missing = "" if ref else "; 43d1907 not at hand"
print(f"read of a {now['read_bytes'] / MB:.1f} MB reply, 30 in turn: median {now['read_ms']:.1f} ms{ratio}, "
      f"{now['read_faults']:.0f} page faults a reply" + before("{read_ms:.1f} ms, {read_faults:.0f} faults") +
      f" (goal: no slower than before{missing})")
print(f"  the first after {quiet + 2} s idle, its memory given back: {now['cold_ms']:.1f} ms, {now['cold_faults']} "
      "page faults" + before("{cold_ms:.1f} ms, {cold_faults} faults"))
huge_ratio = f" = {now['huge_ms'] / ref['huge_ms']:.2f}x before" if ref else ""
print(f"60 replies of {now['huge_bytes'] / MB:.0f} MB at once: {now['huge_ms']:.0f} ms{huge_ratio}, {now['huge_whole']} "
      "whole" + before("{huge_ms:.0f} ms, {huge_whole} whole") + " (goal: no slower than before)")
print(f"{grep_count} greps sent at once: {now['grep_whole']} answered" + before("{grep_whole}") +
      f"; {mixed_count} quick mixed requests at once: {now['mixed_whole']} answered" + before("{mixed_whole}") +
      " (goal: all)")
PY

# Memory given back after bursts, on this build's daemon and on the build
# before, each serving 2,002 workloads whose `grep lorem` answers 17 MB: the
# resident memory 15 s after four `workloads grep lorem | head -c 100` at
# once, after 1,000 peers (250 at a time) each sent 1 MB of a request line
# that never ends and left, and after 40 peers that did not read their
# replies left (the build before given a cap of 1 GiB on unread replies, so
# that it kept them) (goal: within 16 MB of idle).
python3 - "$bin" "${reference:-}" "$work" <<'PY'
import json, os, socket, subprocess, sys, time
from wm_bench import Daemon, MB, unended_lines

program, reference, work = sys.argv[1:4]
settle = 15  # seconds after the burst
grep = b'{"cmd":"grep","args":["lorem"]}\n'

def start(binary, name, env=()):
    cache = os.path.join(work, name)
    os.makedirs(cache)
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": os.path.join(work, "lorem17.json")}, f)
    environ = dict(os.environ, QUORVEL_CACHE_DIR=cache, **dict(env))
    with open(os.path.join(work, name + ".log"), "w") as log:
        process = subprocess.Popen([binary, "daemon", "run"], env=environ, stderr=log)
    daemon = Daemon(process.pid, cache)
    daemon.wait_for("current=lorem17")
    time.sleep(1)
    return process, daemon, environ

def stop(process, daemon):
    daemon.ask("shutdown")
    process.wait()

def heads(binary, daemon, environ):
    greps = [subprocess.Popen(["/bin/sh", "-c", '"$0" workloads grep lorem | head -c 100 >/dev/null', binary],
                              env=environ) for _ in range(4)]
    for g in greps:
        g.wait()

def request_lines(binary, daemon, environ):
    for _ in range(4):
        for s in unended_lines(daemon, 250):
            s.close()

def unread_peers(daemon, count):
    peers = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(daemon.socket)
        s.sendall(grep)
        peers.append(s)
    return peers

def non_readers(binary, daemon, environ):
    peers = unread_peers(daemon, 40)
    time.sleep(10)
    for s in peers:
        s.close()

gib = [("QUORVEL_WM_UNREAD_REPLY_BYTES", str(1 << 30))]  # for the build before; this one ignores it
bursts = [("four `grep lorem | head -c 100` at once", heads, []),
          ("1,000 request lines of 1 MB never ended, their peers gone", request_lines, []),
          ("40 peers not reading their replies, gone", non_readers, gib)]

def settled(binary, name):
    figures = []
    for i, (_, burst, env) in enumerate(bursts):
        process, daemon, environ = start(binary, f"{name}-{i}", env)
        idle = daemon.memory("VmRSS")
        burst(binary, daemon, environ)
        time.sleep(settle)
        figures.append((idle, daemon.memory("VmRSS")))
        stop(process, daemon)
    return figures

now = settled(program, "burst-now")
before = settled(reference, "burst-before") if reference else None
for i, (what, _, _) in enumerate(bursts):
    idle, rss = now[i]
    ref = f" (before: {before[i][1] / MB:.0f} MB, idle {before[i][0] / MB:.0f} MB)" if before else ""
    print(f"{what}: {rss / MB:.0f} MB {settle} s after, idle {idle / MB:.0f} MB{ref} "
          f"(goal: within 16 MB of idle, <= {idle / MB + 16:.0f} MB)")
PY

# Request lines still arriving, on this build: 1,000 peers each sending up
# to 1 MB of a request line that never ends and waiting, on a fresh daemon:
# how often status is answered while they wait (goal: all), the daemon's
# peak resident memory then (goal: at most idle + the 64 MiB the lines may
# hold together + 4 MiB for the first 4 KiB of each + 8 MB for the rest of
# their connections and the heap's slack) and its resident memory 15 s
# after they left (goal: within 16 MB of idle); the same under 250 MiB of
# address space (goal: the daemon alive and answering).
python3 - "$bin" "$build/wm_request_bench" "$work" <<'PY'
import json, os, resource, socket, subprocess, sys, time
from wm_bench import Daemon, MB, unended_lines

program, timer, work = sys.argv[1:4]

def start(name, topology, env=(), address_space=None):
    cache = os.path.join(work, name)
    os.makedirs(cache)
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": os.path.join(work, topology)}, f)
    environ = dict(os.environ, QUORVEL_CACHE_DIR=cache, **dict(env))
    limit = (lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))) if address_space else None
    with open(os.path.join(work, name + ".log"), "w") as log:
        process = subprocess.Popen([program, "daemon", "run"], env=environ, stderr=log, preexec_fn=limit)
    daemon = Daemon(process.pid, cache)
    daemon.wait_for("current=")
    time.sleep(1)
    return process, daemon

def stop(process, daemon):
    if process.poll() is None:
        daemon.ask("shutdown")
    process.wait()


def statuses(daemon, seconds):
    answered = asked = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked += 1
        answered += daemon.status_answered()
        time.sleep(0.2)
    return answered, asked

process, daemon = start("lines", "lorem17.json")
idle = daemon.memory("VmRSS")
daemon.reset_peak()
peers = unended_lines(daemon)
answered, asked = statuses(daemon, 5)
peak = daemon.memory("VmHWM")
for s in peers:
    s.close()
time.sleep(15)
settled = daemon.memory("VmRSS")
stop(process, daemon)
bound = 64 * MB + 1024 * 4096
print(f"1,000 peers sending 1 MB request lines and waiting: status answered {answered} of {asked} times "
      f"(goal: all); peak {peak / MB:.0f} MB (goal <= {(idle + bound) / MB + 8:.0f} MB: idle {idle / MB:.0f} MB "
      f"+ 64 MiB of lines + 4 MiB of their first 4 KiB + 8); {settled / MB:.0f} MB 15 s after they left "
      f"(goal <= {idle / MB + 16:.0f} MB, idle + 16)")

process, daemon = start("lines-250", "lorem17.json", address_space=250 * MB)
peers = unended_lines(daemon)
answered, asked = statuses(daemon, 2)
alive = process.poll() is None
for s in peers:
    s.close()
stop(process, daemon)
print(f"  the same under 250 MiB of address space: the daemon {'alive' if alive else 'ENDED'}, status answered "
      f"{answered} of {asked} times (goal: alive, all)")

PY
