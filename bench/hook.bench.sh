#!/usr/bin/env bash
# claude-hook after a Grep call that names 20 files, against the corpus's own
# index: the whole process, start to exit, as Claude Code runs it, beside a
# bare process start (`quorvel-code -V`) measured in turn with it. On the
# standard-library corpus and on the large corpus (the library eight times),
# so that a cost that grows with the index shows. The user is isolated and
# not logged in (so no telemetry child is started); a daemon socket answers
# the start-up warm-up.
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
measure=$QUORVEL_BUILD/quorvel_measure
runs=${QUORVEL_BENCH_RUNS:-200}

source "$(dirname "$0")/bench_env.sh"
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG QUORVEL_SKIP_DAEMON_WARM QUORVEL_HOOK_DEBUG_LOG \
  QUORVEL_HOOK_TEST_MARKER QUORVEL_HOOK_DUMP_STDIN QUORVEL_KG_MAX_LOOKUP QUORVEL_KG_TOPK

start_socket_listener

# The hook on one corpus ($1, described by $2), the files looked up taken
# under its directory $3.
measure_corpus() {
  # The corpus's index, brought up to date (a no-op when it is).
  if ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$1" --out-dir "$1/.git/quorvel-code" \
    >"$work/build.log" 2>&1; then
    echo "hook: skipped: could not index $1 with \`quorvel-code build\`:"
    head -n 3 "$work/build.log" | sed 's/^/  /'
    return 1
  fi

  # Twenty Python files of three packages, as Grep lists them (absolute paths).
  (cd "$1" && git ls-files "$3asyncio/*.py" "$3email/*.py" "$3json/*.py" | head -n 20) >"$work/files"
  python3 - "$1" "$work/files" >"$work/payload.json" <<'PY'
import json, os, sys
corpus, listing = sys.argv[1], sys.argv[2]
files = [os.path.join(corpus, line.strip()) for line in open(listing) if line.strip()]
print(json.dumps({
    "session_id": "bench", "transcript_path": "/tmp/bench.jsonl", "cwd": corpus,
    "hook_event_name": "PostToolUse", "tool_name": "Grep",
    "tool_input": {"pattern": "import", "path": corpus, "output_mode": "files_with_matches"},
    "tool_response": {"mode": "files_with_matches", "filenames": files, "numFiles": len(files)},
}))
PY

  (cd "$1" && "$bin" claude-hook <"$work/payload.json" >"$work/out.json")
  if ! grep -q 'Related files from dependency graph' "$work/out.json"; then
    echo "hook: the payload got no related-files block; the figures would not measure the lookup"
    return 1
  fi

  local kg_mb median p90 cpu peak v_median ratio
  kg_mb=$(python3 -c 'import os, sys; print(f"{os.path.getsize(sys.argv[1]) / 1e6:.1f}")' "$1/.git/quorvel-code/kg.json")
  # The hook and the bare start run in turn, so that the machine's load
  # weighs on both alike.
  { read -r median p90 cpu peak; read -r v_median _; } < <(cd "$1" &&
    "$measure" "$runs" "$work/payload.json" "$bin" claude-hook --against - "$bin" -V | sed -E 's/[a-z0-9_]+=//g')
  ratio=$(python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$median" "$v_median")
  echo "claude-hook, Grep payload of 20 files, $2, kg.json of $kg_mb MB, $runs runs:"
  echo "  median wall time  $median ms   (quorvel-code -V: $v_median ms)   [p90 $p90 ms, CPU $cpu ms]"
  echo "  hook / -V         ${ratio}x   (goal: at most 2x)"
  echo "  peak memory       $peak MB   (goal: at most 64 MB)"
}

measure_corpus "$corpus" "standard library" ""
large=$("$(dirname "$0")/make_large_corpus.sh" "$corpus" "$(dirname "$corpus")/large-corpus")
measure_corpus "$large" "standard library x8" "copy5/"
