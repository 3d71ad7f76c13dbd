#!/usr/bin/env bash
# A build after a one-file commit in Go, C (a source and a header), C++ and
# Java, beside the full rebuild of the same tree, on the trees
# bench/other_langs_refs.bench.sh compares with each language's server
# (scripts/fetch-lang-bench.sh) and on
# Go's whole source tree where the Go toolchain is installed: how many files
# the reference layer resolves again, how long its update takes, and the
# build's wall and CPU time (user + system), each the median of
# QUORVEL_BENCH_RUNS (5) runs, the two kinds of build taking turns, each
# one-file build from the index as it was before the commit.
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}
. "$here/bench/bench_env.sh"

if ! listing=$(QUORVEL_THIRD_PARTY_DIR=$cache "$here/scripts/fetch-lang-bench.sh" 2>"$work/fetch.log"); then
  listing=""
fi
corpus_of() { awk -v k="$1" '$1 == k {print $2}' <<<"$listing"; }

# run <name> <tree> <file> <text added before the file's last closing brace, or at its end>
run() {
  local name=$1 tree=$2
  if [ -z "$tree" ] || [ ! -f "$tree/$3" ]; then
    echo "$name: skipped: the tree could not be fetched"
    sed 's/^/  /' "$work/fetch.log" | tail -3
    return 0
  fi
  python3 - "$build/quorvel-code" "$work/$name" "$tree" "$3" "$4" "${QUORVEL_BENCH_RUNS:-5}" "$name" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time

binary, work, tree, changed, added, runs, name = sys.argv[1:8]
runs = int(runs)
env = dict(os.environ, QUORVEL_SKIP_DAEMON_WARM="1", QUORVEL_SKIP_MIGRATIONS="1", QUORVEL_PROFILE="1")
repo = os.path.join(work, "repo")
shutil.copytree(tree, repo, symlinks=True, ignore=shutil.ignore_patterns(".git"))
commands = os.path.join(repo, "compile_commands.json")
if os.path.exists(commands):
    text = open(commands).read()
    open(commands, "w").write(re.sub(r'"directory": "[^"]*"', '"directory": "%s"' % repo, text))

def git(*args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.com",
                    "-c", "commit.gpgsign=false", *args], check=True, capture_output=True)

def build(out, *extra):
    """Wall and CPU seconds of one build, and the layer's profile line (files again, seconds) when it has one."""
    start = time.monotonic()
    child = subprocess.Popen([binary, "build", "--repo-path", repo, "--out-dir", out, *extra], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = child.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"{name}: build failed ({status}): {err[-500:]}")
    m = re.search(r"reference layer: (\d+) of (\d+) files resolved again \(([0-9.]+)s\)", err)
    return wall, usage.ru_utime + usage.ru_stime, (int(m[1]), int(m[2]), float(m[3])) if m else None

git("init", "-q")
git("add", "-A")
git("commit", "-qm", "tree")
before = os.path.join(work, "before")
build(before, "--rebuild")
path = os.path.join(repo, changed)
text = open(path, encoding="utf-8", errors="surrogateescape").read()
added = added.replace("\\n", "\n")
at = text.rfind("}") if added.startswith(" ") else len(text)
open(path, "w", encoding="utf-8", errors="surrogateescape").write(text[:at] + added + text[at:])
git("commit", "-qam", "one file")

one, full = [], []
out = os.path.join(work, "out")
for _ in range(runs):
    for kind, figures in (("one", one), ("full", full)):
        shutil.rmtree(out, ignore_errors=True)
        shutil.copytree(before, out, symlinks=True)
        figures.append(build(out, *(["--rebuild"] if kind == "full" else [])))
layer = [f[2] for f in one if f[2]]
median = lambda xs: statistics.median(xs)
again = "the layer was not updated" if not layer else "%d of %d files resolved again in %.3f s" % (
    layer[0][0], layer[0][1], median([l[2] for l in layer]))
print("%s: one-file commit (%s): %s; build %.2f s wall, %.2f s CPU; full rebuild %.2f s wall, %.2f s CPU; "
      "one-file / full: %.2f wall, %.2f CPU" % (
          name, changed, again, median([f[0] for f in one]), median([f[1] for f in one]),
          median([f[0] for f in full]), median([f[1] for f in full]),
          median([f[0] for f in one]) / median([f[0] for f in full]),
          median([f[1] for f in one]) / median([f[1] for f in full])))
PY
}

run go "$(corpus_of go)" strings/strings.go '\nfunc benchAdded() string { return Repeat("x", 2) }\n'
go_root=$(go env GOROOT 2>/dev/null || true)
run go-tree "${go_root:+$go_root/src}" strings/strings.go '\nfunc benchAdded() string { return Repeat("x", 2) }\n'
run c "$(corpus_of c)" lib/src/parser.c '\nstatic void bench_added(void) { ts_parser_new(); }\n'
run c-header "$(corpus_of c)" lib/src/subtree.h '\nvoid ts_bench_added(void);\n'
run cpp "$(corpus_of cpp)" src/gtest.cc '\nstatic void BenchAdded() { testing::InitGoogleTest(); }\n'
run java "$(corpus_of java)" java/util/ArrayList.java '  void benchAdded() { trimToSize(); }\n'
