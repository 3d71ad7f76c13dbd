#!/usr/bin/env bash
# context, impact --depth 3 and changes of a 10-file diff on the corpus's own
# index, each run as a new process as a user or a script runs it; the 50th
# and 95th percentiles of the wall time beside the goal (150 ms).
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
runs=${QUORVEL_BENCH_RUNS:-20}

source "$(dirname "$0")/bench_env.sh"
start_socket_listener

index_corpus_with_a_diff "query commands"

python3 - "$runs" "$bin" "$corpus" "$work/tree" <<'PY'
import subprocess, sys, time
runs, binary, corpus, tree = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cases = [
    ("context posixpath.join", corpus, ["context", "posixpath.py:join"]),
    ("impact --depth 3 posixpath.join", corpus, ["impact", "posixpath.py:join", "--depth", "3"]),
    ("impact --depth 3 --json ntpath.join", corpus, ["impact", "ntpath.py:join", "--depth", "3", "--json"]),
    ("changes (10 files)", tree, ["changes"]),
]
for name, cwd, args in cases:
    times = []
    size = 0
    for _ in range(runs):
        t = time.perf_counter()
        r = subprocess.run([binary] + args, cwd=cwd, capture_output=True)
        times.append((time.perf_counter() - t) * 1000)
        if r.returncode != 0:
            print(f"  {name}: failed: {r.stderr.decode(errors='replace').strip()}")
            break
        size = len(r.stdout)
    else:
        times.sort()
        p50 = times[len(times) // 2]
        p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
        print(f"  {name}: p50 {p50:.0f} ms, p95 {p95:.0f} ms (goal: within 150 ms), answer {size} bytes, {runs} runs")
PY
