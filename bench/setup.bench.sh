#!/usr/bin/env bash
# Two costs a user pays on every use: auto-enable in a repository that is
# already enabled (every Claude Code session start runs it; the whole
# process, start to exit, with a daemon socket answering the warm-up), and a
# search typed in zsh going through the rg shell function in an indexed
# repository, against the same search with the plain rg (paired runs).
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
if ! (cd "$corpus" && zsh -c "rg -n '$pattern'" </dev/null | grep -q 'Related files from dependency graph'); then
  echo "rg shim: the search got no related-files block; the figures would not measure the shim"
  exit 1
fi
python3 - "$corpus" "$pattern" "$pairs" <<'PY'
import statistics, subprocess, sys, time
corpus, pattern, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def run(args):
    start = time.perf_counter()
    subprocess.run(args, cwd=corpus, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000
# zsh -f reads no ~/.zshenv: the same shell running the plain rg.
plain_cmd = ["zsh", "-f", "-c", f"rg -n '{pattern}'"]
shim_cmd = ["zsh", "-c", f"rg -n '{pattern}'"]
for _ in range(5):
    run(plain_cmd); run(shim_cmd)
diffs, plain = [], []
for _ in range(pairs):
    p = run(plain_cmd)
    s = run(shim_cmd)
    plain.append(p)
    diffs.append(s - p)
print(f"zsh rg through the shim in the indexed corpus, {pairs} paired runs:")
print(f"  median added time {statistics.median(diffs):.2f} ms   (goal: at most 15 ms over plain rg)"
      f"   [plain rg median {statistics.median(plain):.2f} ms]")
PY
