#!/usr/bin/env bash
# Two costs a user pays on every use: auto-enable in a repository that is
# already enabled (every Claude Code session start runs it; the whole
# process, start to exit, with a daemon socket answering the warm-up), and a
# search going through the shim in an indexed repository, in zsh (the rg
# shell function) and in bash (the shim directory first on the path),
# against the same search with the plain rg (paired runs).
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
measure=$QUORVEL_BUILD/quorvel_measure
runs=${QUORVEL_BENCH_RUNS:-200}
pairs=${QUORVEL_BENCH_PAIRS:-60}

source "$(dirname "$0")/bench_env.sh"
export QUORVEL_TELEMETRY_DISABLED=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG QUORVEL_SKIP_DAEMON_WARM QUORVEL_SKIP_MIGRATIONS QUORVEL_CLI_BIN \
  QUORVEL_HOOK_TEST_MARKER ZDOTDIR
mkdir -p "$work/bin"
ln -s "$bin" "$work/bin/quorvel-code"
export PATH=$work/bin:$PATH

start_socket_listener

# auto-enable: a small repository, enabled once (its first build runs in the
# background), then measured as every later session start runs it.
repo=$work/repo
mkdir -p "$repo/pkg"
printf 'import os\n' >"$repo/pkg/a.py"
git -C "$repo" -c init.defaultBranch=main init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m init
(cd "$repo" && "$bin" auto-enable 2>/dev/null)
read -r median p90 cpu peak < <(cd "$repo" && "$measure" "$runs" - "$bin" auto-enable | sed -E 's/[a-z0-9_]+=//g')
echo "auto-enable in an enabled repository, $runs runs:"
echo "  median wall time  $median ms   (goal: at most 10 ms)   [p90 $p90 ms, CPU $cpu ms]"

# zsh rg through the shim, in the corpus with its index.
if ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$corpus" --out-dir "$corpus/.git/quorvel-code" \
  >"$work/build.log" 2>&1; then
  echo "rg shim: skipped: could not index the corpus with \`quorvel-code build\`"
  exit 0
fi
pattern='^from json import'
python3 - "$corpus" "$pattern" "$pairs" "$QUORVEL_CACHE_DIR/shim" "$bin" <<'PY'
import os, statistics, subprocess, sys, time
corpus, pattern, pairs, shim_dir, bin_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
shim_env = dict(os.environ, PATH=shim_dir + os.pathsep + os.environ["PATH"])
search = f"rg -n '{pattern}'"
# Each shim against the same shell running the plain rg: zsh -f reads no
# ~/.zshenv, and bash without the shim directory on its path. Its reader
# path: the output goes to the reader (a pipe, as agents read it).
roads = [("zsh", ["zsh", "-f", "-c", search], ["zsh", "-c", search], None, 2),
         ("bash", ["bash", "-c", search], ["bash", "-c", search], shim_env, 3)]
# Output read through a pipe, as an agent reads it (rg stops at its first
# match when its output is the null device).
def run(args, env):
    start = time.perf_counter()
    done = subprocess.run(args, cwd=corpus, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=False)
    return (time.perf_counter() - start) * 1000, done.stdout
for name, plain_cmd, shim_cmd, env, goal in roads:
    if b"[Related files from dependency graph]" not in run(shim_cmd, env)[1]:
        print(f"rg shim: the {name} search got no related-files block; the figures would not measure the shim")
        sys.exit(1)
    for _ in range(5):
        run(plain_cmd, None); run(shim_cmd, env); run([bin_path, "-V"], None)
    # One start of the program, measured in turn with the pair, is the unit.
    diffs, plain, starts = [], [], []
    for _ in range(pairs):
        p = run(plain_cmd, None)[0]
        s = run(shim_cmd, env)[0]
        starts.append(run([bin_path, "-V"], None)[0])
        plain.append(p)
        diffs.append(s - p)
    added, start = statistics.median(diffs), statistics.median(starts)
    print(f"{name} rg through the shim in the indexed corpus, {pairs} paired runs:")
    print(f"  median added time {added:.2f} ms = {added / start:.2f} starts of the program"
          f"   (goal: at most {goal} starts)"
          f"   [one start (quorvel-code -V) {start:.2f} ms, plain rg median {statistics.median(plain):.2f} ms]")
PY
