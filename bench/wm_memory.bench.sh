#!/usr/bin/env bash
# The workload daemon's memory under hostile load, each figure the growth of
# its peak resident memory (VmHWM, reset before each step) over what it held
# before: 20 syncs at once against one, a read naming one 5 MB workload
# 2,000 times, the stored size of a topology against its source's, and
# topologies too large to store (10 MB of deep nesting, a 6 GB sparse file);
# then, on a fresh daemon, its peak and settled memory under 600 peers that
# never read their replies; then what it gives back after bursts, the
# bound the bytes of replies not yet sent keep past the cap, the memory
# request lines still arriving take, and what counting a slow peer's reads
# costs a reply.
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
bin=$build/quorvel-code
# Built before the scratch home takes the place of the user's.
reference=$("$(dirname "$0")/reference_daemon.sh" 3b36802)
blocks_reference=$("$(dirname "$0")/reference_daemon.sh" e6b976a)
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

# 600 peers that each ask for a reply of about 1.1 MB (a grep over 2,000
# workloads) and never read it, on a fresh daemon: its peak resident memory
# while they wait (goal: at most its idle size plus the cap on unread reply
# bytes, 128 MiB by default, plus 32 MB for the replies being computed), and
# its resident memory once they are gone and it has been idle for 10 s
# (goal: within 8 MB of idle).
slow=$work/slow
mkdir -p "$slow"
python3 - "$work/lorem.json" <<'PY'
import json, sys
text = "lorem ipsum dolor sit amet " * 20
workloads = [{"id": f"svc-{i}", "description": f"{i} {text}"} for i in range(2000)]
with open(sys.argv[1], "w") as f:
    json.dump({"version": "lorem", "workloads": workloads}, f)
PY
printf '{"mockTopologyPath":"%s"}' "$work/lorem.json" >"$slow/config.json"
QUORVEL_CACHE_DIR=$slow "$bin" daemon run 2>>"$work/wm-slow.log" &
listener=$!

python3 - "$listener" "$slow" <<'PY'
import socket, sys, time
from wm_bench import Daemon, MB

daemon = Daemon(sys.argv[1], sys.argv[2])
ask = daemon.ask
daemon.wait_for("current=lorem workloads=2000")
reply = len(ask("grep", ["lorem"])["stdout"])
time.sleep(0.5)
idle = daemon.memory("VmRSS")

daemon.reset_peak()
peers = []
for _ in range(600):
    s = socket.socket(socket.AF_UNIX)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(daemon.socket)
    s.sendall(b'{"cmd":"grep","args":["lorem"]}\n')
    peers.append(s)
answered = asked = 0
end = time.monotonic() + 10
while time.monotonic() < end:
    asked += 1
    try:
        answered += ask("status", timeout=2)["exit"] == 0
    except (OSError, ValueError):
        pass
    time.sleep(0.2)
peak = daemon.memory("VmHWM")
for s in peers:
    s.close()
time.sleep(12)  # the daemon gives its memory back after 10 s with no reply on hand
settled = daemon.memory("VmRSS")
cap = 128 * MB
print(f"600 peers not reading replies of {reply / MB:.1f} MB: status answered {answered} of {asked} times "
      f"while they waited (goal: all)")
print(f"  peak {peak / MB:.0f} MB (goal <= {(idle + cap) / MB + 32:.0f} MB: idle {idle / MB:.0f} MB + the cap "
      f"{cap / MB:.0f} MB + 32 MB computing); settled once they left {settled / MB:.0f} MB "
      f"(goal <= {idle / MB + 8:.0f} MB, idle + 8)")
ask("shutdown")
PY
wait "$listener" 2>/dev/null || true
listener=""

# Large replies and bursts, on this build's daemon and, measured in the same
# run, on the daemon before its event loop wrote the replies (commit
# 3b36802, built once into the benchmarks' cache; its figures are left out
# when that commit cannot be had): a 5 MB `read` asked 30 times in turn
# (its median time and the daemon's minor page faults a reply; goal: at most
# 1.25x the reference), the same once the daemon has been idle long enough to
# give its memory back, 60 replies of 11 MB at once (goal: no slower than
# the reference), and bursts of 1,500 greps and 10,000 quick mixed requests
# sent all at once (goal: every one answered).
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

def measure(binary, name):
    cache = os.path.join(work, name)
    os.makedirs(cache)
    with open(os.path.join(cache, "config.json"), "w") as f:
        json.dump({"mockTopologyPath": os.path.join(work, "replies.json")}, f)
    env = dict(os.environ, QUORVEL_CACHE_DIR=cache)
    with open(os.path.join(work, name + ".log"), "w") as log:
        process = subprocess.Popen([binary, "daemon", "run"], env=env, stderr=log)
    daemon = Daemon(process.pid, cache)
    daemon.wait_for("current=replies")
    r = {}
    read = '{"cmd":"read","args":["big"]}'
    timed(daemon, 3, read)
    before = faults(process.pid)
    r["read_ms"], r["read_bytes"], _ = timed(daemon, 30, read)
    r["read_faults"] = (faults(process.pid) - before) / 33  # and 3 to warm up
    time.sleep(quiet + 2)
    before = faults(process.pid)
    r["cold_ms"], _, _ = timed(daemon, 1, read)
    r["cold_faults"] = faults(process.pid) - before
    huge = '{"cmd":"read","args":["huge"]}'
    _, r["huge_bytes"], _ = timed(daemon, 1, huge)
    r["huge_ms"], _, r["huge_whole"] = timed(daemon, 3, huge, 60)
    grep = '{"cmd":"grep","args":["-c","[a-z]+ [a-z]+ [0-9]"]}'
    _, _, r["grep_whole"] = timed(daemon, 1, grep, grep_count)
    mixed = "\n".join(['{"cmd":"read","args":["svc-7"]}', '{"cmd":"find","args":["-name","svc-1*"]}',
                       '{"cmd":"grep","args":["-l","team-3"]}', '{"cmd":"ls","args":[]}'])
    _, _, r["mixed_whole"] = timed(daemon, 1, mixed, mixed_count)
    ask = daemon.ask
    ask("shutdown")
    process.wait()
    return r

now = measure(program, "now")
ref = measure(reference, "before") if reference else None
def before(text):
    """The same figures of the reference, in the same words."""
    return f" (before: {text.format(**ref)})" if ref else ""
ratio = f" = {now['read_ms'] / ref['read_ms']:.2f}x before" if ref else ""
missing = "" if ref else "; 3b36802 not at hand: it measured 6.7-9.9 ms and 0 faults on the machine of this change"
print(f"read of a {now['read_bytes'] / MB:.1f} MB reply, 30 in turn: median {now['read_ms']:.1f} ms{ratio}, "
      f"{now['read_faults']:.0f} page faults a reply" + before("{read_ms:.1f} ms, {read_faults:.0f} faults") +
      f" (goal: at most 1.25x before{missing})")
print(f"  the first after {quiet + 2} s idle, its memory given back: {now['cold_ms']:.1f} ms, {now['cold_faults']} "
      "page faults" + before("{cold_ms:.1f} ms, {cold_faults} faults"))
huge_ratio = f" = {now['huge_ms'] / ref['huge_ms']:.2f}x before" if ref else ""
print(f"60 replies of {now['huge_bytes'] / MB:.0f} MB at once: {now['huge_ms']:.0f} ms{huge_ratio}, {now['huge_whole']} "
      "whole" + before("{huge_ms:.0f} ms, {huge_whole} whole") + " (goal: no slower than before)")
print(f"{grep_count} greps sent at once: {now['grep_whole']} answered" + before("{grep_whole}") +
      f"; {mixed_count} quick mixed requests at once: {now['mixed_whole']} answered" + before("{mixed_whole}") +
      " (goal: all)")
PY

# Memory given back after bursts, on this build's daemon and, measured in
# the same run, on the daemon before reply lines were kept in blocks (commit
# e6b976a, built once into the benchmarks' cache; left out when it cannot be
# had), each serving 2,002 workloads whose `grep lorem` answers 17 MB: the
# resident memory 15 s after four `workloads grep lorem | head -c 100` at
# once, after 1,000 peers (250 at a time) each sent 1 MB of a request line
# that never ends and left, and after 40 peers that did not read their
# replies under a cap of 1 GiB left (goal: within 16 MB of idle). Then, on
# this build, the most bytes of replies not yet sent while 40 such peers
# wait, read from the outside as each reply's size less what its socket
# holds, at the default cap and at 1 MiB (goal: at most the cap plus the
# replies under way when it is passed, one more than the daemon has
# workers, and the one let out past it), beside the daemon's peak resident
# memory.
python3 - "$work/lorem17.json" <<'PY'
import json, sys
item = "lorem ipsum dolor sit amet, consectetur adipiscing elit"
workloads = [{"id": f"svc-{i}", "items": [f"{item} {i} {k}" for k in range(100)]} for i in range(2002)]
with open(sys.argv[1], "w") as f:
    json.dump({"version": "lorem17", "workloads": workloads}, f)
PY
python3 - "$bin" "${blocks_reference:-}" "$work" <<'PY'
import array, fcntl, json, os, select, socket, subprocess, sys, termios, time
from wm_bench import Daemon, MB, unended_lines

program, reference, work = sys.argv[1:4]
settle = 15  # seconds after the burst
grep = b'{"cmd":"grep","args":["lorem"]}\n'
workers = min(max(os.cpu_count() or 2, 2), 32)  # as the daemon counts them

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

gib = [("QUORVEL_WM_UNREAD_REPLY_BYTES", str(1 << 30))]
bursts = [("four `grep lorem | head -c 100` at once", heads, []),
          ("1,000 request lines of 1 MB never ended, their peers gone", request_lines, []),
          ("40 peers not reading their replies under a cap of 1 GiB, gone", non_readers, gib)]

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
    ref = f" (e6b976a: {before[i][1] / MB:.0f} MB, idle {before[i][0] / MB:.0f} MB)" if before else ""
    print(f"{what}: {rss / MB:.0f} MB {settle} s after, idle {idle / MB:.0f} MB{ref} "
          f"(goal: within 16 MB of idle, <= {idle / MB + 16:.0f} MB)")
if not before:
    print("  e6b976a not at hand: it was back at 23-24 MB after the greps and at 24 MB after the request lines")

def unsent(peers, poller, size):
    """The bytes of the peers' replies the daemon holds: each begun reply's size less what its socket holds."""
    gone = {fd for fd, event in poller.poll(0) if event & (select.POLLRDHUP | select.POLLHUP)}
    total = 0
    for s in peers:
        if s.fileno() in gone:
            continue
        queued = array.array("i", [0])
        fcntl.ioctl(s, termios.FIONREAD, queued)
        if queued[0] > 0:
            total += size - queued[0]
    return total

for cap in (128 * MB, MB):
    process, daemon, _ = start(program, f"cap-{cap}", [("QUORVEL_WM_UNREAD_REPLY_BYTES", str(cap))])
    idle = daemon.memory("VmRSS")
    s = socket.socket(socket.AF_UNIX)
    s.connect(daemon.socket)
    s.sendall(grep)
    size = 0  # of the reply line
    while chunk := s.recv(1 << 20):
        size += len(chunk)
    s.close()
    daemon.reset_peak()
    peers = unread_peers(daemon, 40)
    poller = select.poll()
    for s in peers:
        poller.register(s, select.POLLRDHUP)
    peak = 0
    end = time.monotonic() + 10
    while time.monotonic() < end:
        peak = max(peak, unsent(peers, poller, size))
        time.sleep(0.02)
    resident = daemon.memory("VmHWM")
    for s in peers:
        s.close()
    stop(process, daemon)
    bound = cap + (workers + 2) * size
    print(f"40 peers not reading replies of {size / MB:.1f} MB, cap {cap / MB:.0f} MiB: at most {peak / MB:.0f} MB "
          f"not yet sent (goal <= {bound / MB:.0f} MB: the cap + {workers + 2} replies under way, "
          f"{workers} workers + 1 + the one let past the cap); peak resident {resident / MB:.0f} MB, "
          f"idle {idle / MB:.0f} MB")
PY

# Request lines still arriving, on this build: 1,000 peers each sending up
# to 1 MB of a request line that never ends and waiting, on a fresh daemon:
# how often status is answered while they wait (goal: all), the daemon's
# peak resident memory then (goal: at most idle + the 64 MiB the lines may
# hold together + 4 MiB for the first 4 KiB of each + 8 MB for the rest of
# their connections and the heap's slack) and its resident memory 15 s
# after they left (goal: within 16 MB of idle); the same under 250 MiB of
# address space (goal: the daemon alive and answering). Then a 5 MB reply
# read at once, 30 in turn, under a cap of 1 MiB, where the daemon counts
# what its peer has read at each write (goal: at most 1.25x its time under
# the default cap, where it counts nothing).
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
        try:
            answered += daemon.ask("status", timeout=2)["exit"] == 0
        except (OSError, ValueError):
            pass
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

def median_read(cap_env):
    process, daemon = start(f"read-{len(cap_env)}", "replies.json", cap_env)
    read = '{"cmd":"read","args":["big"]}'
    for runs in (3, 30):
        out = subprocess.run([timer, daemon.socket, str(runs), read], check=True, capture_output=True,
                             text=True).stdout
    stop(process, daemon)
    return float(dict(item.split("=") for item in out.split())["median_ms"])

plain = median_read([])
watched = median_read([("QUORVEL_WM_UNREAD_REPLY_BYTES", str(MB))])
print(f"read of a 5.1 MB reply, 30 in turn, under a cap of 1 MiB (what its peer has read counted at each write): "
      f"median {watched:.1f} ms = {watched / plain:.2f}x its {plain:.1f} ms under the default cap (goal: at most 1.25x)")
PY
