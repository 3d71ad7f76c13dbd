#!/usr/bin/env bash
# Index build on the standard-library corpus and on a large tree (the same
# library copied eight times under distinct top directories): a full
# `build --rebuild`, a build with nothing changed and a build after a
# one-file commit, each with its wall time, CPU times and peak memory, beside
# the time CPython needs just to ast.parse the same files and beside the full
# build of the same tree (all measured in the same run). Each kind of build
# runs QUORVEL_BENCH_RUNS times (5), the kinds in turn, each one-file build
# after a commit of its own, and the run of median wall time is shown. The
# full build is measured beside the program as it was before its reference
# layer (built once at QUORVEL_BENCH_BUILD_REFERENCE, 43d1907), taking turns
# with it: the layer's cost in time and memory.
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
here=$(cd "$(dirname "$0")" && pwd)
large=$("$here/make_large_corpus.sh" "$QUORVEL_BENCH_CORPUS" "$(dirname "$QUORVEL_BENCH_CORPUS")/large-corpus")
work=$(mktemp -d /tmp/qbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
reference=$("$here/reference_daemon.sh" "${QUORVEL_BENCH_BUILD_REFERENCE:-43d1907}")

run_corpus() {  # <name> <corpus> <changed file> <large: 0|1>
  # A private clone: the one-file change is committed there, not in the corpus.
  git clone -q "$2" "$work/$1"
  python3 - "$QUORVEL_BUILD/quorvel-code" "$work/$1" "$work/$1.index" "$3" "$4" "$reference" <<'PY'
import ast, os, subprocess, sys, time

binary, repo, index, changed, large, reference = sys.argv[1:7]
large = large == "1"
env = dict(os.environ, QUORVEL_SKIP_DAEMON_WARM="1", QUORVEL_SKIP_MIGRATIONS="1")

def measure(args, program=None):
    """Wall seconds, user and system CPU seconds and peak resident memory (MB) of one run."""
    start = time.monotonic()
    # The program built alone has no leiden_helper beside it: it runs ours.
    run_env = dict(env, QUORVEL_LEIDEN_BIN=os.path.join(os.path.dirname(binary), "leiden_helper")) if program else env
    child = subprocess.Popen([program or binary, *args], env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        sys.exit(f"build failed ({status}): {err}")
    return wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss * 1024 / 1e6  # KiB to MB

def parse_all(parse):
    """CPython's time to ast.parse the files (when parse), the number of files and of failures."""
    files = failed = 0
    start = time.monotonic()
    for root, dirs, names in os.walk(repo):
        dirs[:] = [d for d in dirs if d not in (".git", ".github")]
        for name in names:
            if not name.endswith(".py"):
                continue
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            files += 1
            if not parse:
                continue
            try:
                with open(path, "rb") as f:
                    ast.parse(f.read())
            except (SyntaxError, ValueError):
                failed += 1
    return time.monotonic() - start, files, failed

build = ["build", "--repo-path", repo, "--out-dir", index]
# The reference parse runs on the standard library only: on the large tree
# it would take minutes and it is no goal.
parse_time, files, failed = parse_all(not large)
# Each kind of build is run several times on this shared machine: the run
# of median wall time is reported, with the highest peak of all runs.
runs = max(1, int(os.environ.get("QUORVEL_BENCH_RUNS", "5")))

def median_of(runs_made):
    ordered = sorted(runs_made, key=lambda r: r[0])
    wall, user, system, _ = ordered[len(ordered) // 2]
    return wall, user, system, max(r[3] for r in runs_made)

def one_file_change(k):
    """Commits a new function in the changed file and builds."""
    with open(os.path.join(repo, changed), "a") as f:
        f.write(f"\n\ndef _bench_added_{k}(x):\n    return py_scanstring(x, 0)\n")
    subprocess.run(["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                    "-c", "commit.gpgsign=false", "commit", "-qam", f"one-file change {k}"], check=True)
    return measure(build)

# The kinds of build take turns, so that a change in the machine's load
# weighs on the full and the one-file build alike. Each one-file build thus
# follows a full one: the files' order in the community request changes and
# leiden_helper runs, as it does after most commits in real use (any commit
# to another file than the last one built).
full_runs, unchanged_runs, one_file_runs, reference_runs = [], [], [], []
reference_build = ["build", "--repo-path", repo, "--out-dir", index + ".reference", "--rebuild"]
for k in range(runs):
    if reference:
        reference_runs.append(measure(reference_build, reference))
    full_runs.append(measure(build + ["--rebuild"]))
    unchanged_runs.append(measure(build))
    one_file_runs.append(one_file_change(k))
full, unchanged, one_file = median_of(full_runs), median_of(unchanged_runs), median_of(one_file_runs)
graph_mb = os.path.getsize(os.path.join(index, "kg.graph.json")) / 1e6

print(f"corpus: {files} Python files ({failed} that CPython cannot parse), kg.graph.json {graph_mb:.0f} MB;"
      f" each build: median of {runs} runs")
if not large:
    print(f"CPython ast.parse of the same files: {parse_time:.2f} s")
rows = [("full build --rebuild", full), ("no-change build", unchanged), ("one-file commit build", one_file)]
peak = 0.0
for name, (wall, user, system, rss) in rows:
    peak = max(peak, rss)
    versus = "" if large else f"  ({wall / parse_time:.2f}x ast.parse)"
    print(f"{name:24} {wall:6.2f} s  user {user:5.2f} s  sys {system:5.2f} s{versus}  peak {rss:7.1f} MB")
def verdict(met):
    return "met" if met else "NOT met"

ratio = one_file[0] / full[0]
print(f"{'one-file / full':24} {ratio:6.2f}    (goal <= 0.33) {verdict(ratio <= 1 / 3)}")
if reference_runs:
    before = median_of(reference_runs)
    print(f"{'build before the layer':24} {before[0]:6.2f} s  user {before[1]:5.2f} s  sys {before[2]:5.2f} s"
          f"  peak {before[3]:7.1f} MB  (the program at {os.environ.get('QUORVEL_BENCH_BUILD_REFERENCE', '43d1907')})")
    time_ratio = full[0] / before[0]
    cpu_ratio = (full[1] + full[2]) / max(before[1] + before[2], 1e-9)
    print(f"{'full / before, wall':24} {time_ratio:6.2f}x   (goal <= 1.25x) {verdict(time_ratio <= 1.25)};"
          f" CPU {cpu_ratio:.2f}x; memory {full[3] / before[3]:.2f}x ({full[3] - before[3]:+.0f} MB)")
else:
    print("the build before the layer: not measured (its commit cannot be had or built here)")
if large:
    wall, user, system, rss = full
    print(f"{'full build wall':24} {wall:6.2f} s  (goal <= 2.5 s; {wall / 2.5:.2f}x goal) {verdict(wall <= 2.5)}")
    print(f"{'full build peak':24} {rss:7.1f} MB (goal <= 1024 MB; {rss / 1024:.2f}x goal) {verdict(rss <= 1024)}")
    print(f"{'full build user / sys':24} {user / max(system, 1e-9):6.2f}    (goal > 1) {verdict(user > system)}")
else:
    print(f"{'peak memory':24} {peak:7.1f} MB  (goal <= 1536 MB)")
PY
}

echo "-- standard library"
run_corpus stdlib "$QUORVEL_BENCH_CORPUS" json/decoder.py 0
echo "-- large tree (standard library x8)"
run_corpus large "$large" copy0/json/decoder.py 1
