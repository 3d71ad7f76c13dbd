#!/usr/bin/env bash
# Index build on the standard-library corpus: a full `build --rebuild`, a
# build with nothing changed and a build after a one-file commit, each with
# its wall time and peak memory, beside the time CPython needs just to
# ast.parse the same files (measured in the same run).
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
work=$(mktemp -d /tmp/qbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A private clone: the one-file change is committed there, not in the corpus.
git clone -q "$QUORVEL_BENCH_CORPUS" "$work/repo"

python3 - "$QUORVEL_BUILD/quorvel-code" "$work/repo" "$work/index" <<'EOF'
import ast, os, subprocess, sys, time

binary, repo, index = sys.argv[1:4]
env = dict(os.environ, QUORVEL_SKIP_DAEMON_WARM="1", QUORVEL_SKIP_MIGRATIONS="1")

def measure(args):
    """Wall seconds and peak resident memory (MB) of one run of the program."""
    start = time.monotonic()
    child = subprocess.Popen([binary, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if status != 0:
        sys.exit(f"build failed ({status}): {err}")
    return wall, usage.ru_maxrss / 1024.0

def parse_all():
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
            try:
                with open(path, "rb") as f:
                    ast.parse(f.read())
            except (SyntaxError, ValueError):
                failed += 1
    return time.monotonic() - start, files, failed

build = ["build", "--repo-path", repo, "--out-dir", index]
parse_time, files, failed = parse_all()
full = measure(build + ["--rebuild"])
unchanged = measure(build)
target = os.path.join(repo, "json", "decoder.py")
with open(target, "a") as f:
    f.write("\n\ndef _bench_added(x):\n    return py_scanstring(x, 0)\n")
subprocess.run(["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                "-c", "commit.gpgsign=false", "commit", "-qam", "one-file change"], check=True)
one_file = measure(build)

print(f"corpus: {files} Python files ({failed} that CPython cannot parse)")
print(f"CPython ast.parse of the same files: {parse_time:.2f} s")
rows = [("full build --rebuild", full, 3.0), ("no-change build", unchanged, 0.5), ("one-file commit build", one_file, 1.0)]
peak = 0.0
for name, (wall, rss), goal in rows:
    peak = max(peak, rss)
    print(f"{name:24} {wall:6.2f} s  (goal <= {goal:.1f} s; {wall / parse_time:.2f}x ast.parse)  peak {rss:7.1f} MB")
print(f"{'peak memory':24} {peak:7.1f} MB  (goal <= 1536 MB)")
EOF
