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

if ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$corpus" --out-dir "$corpus/.git/quorvel-code" \
  >"$work/build.log" 2>&1; then
  echo "query commands: skipped: could not index $corpus"
  exit 0
fi

# A copy of the corpus's work tree would cost seconds; the diff is made in a
# worktree of its own so the corpus stays clean.
git -C "$corpus" worktree add -q --detach "$work/tree" HEAD
cleanup_tree() { git -C "$corpus" worktree remove --force "$work/tree" 2>/dev/null || true; bench_cleanup; }
trap cleanup_tree EXIT
# The worktree reads the main repository's index until it has its own.
n=0
for f in json/decoder.py json/encoder.py email/utils.py email/parser.py csv.py shlex.py textwrap.py \
  string.py fnmatch.py glob.py; do
  printf '\n\ndef bench_added_%d():\n    return %d\n' "$n" "$n" >>"$work/tree/$f"
  n=$((n + 1))
done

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
