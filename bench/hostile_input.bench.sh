#!/usr/bin/env bash
# The hooks and the shell shim on the worst inputs seen: one line of many
# path pieces, a single huge base64 line, a Grep payload naming one huge
# path, 100,000 distinct paths in one result, and 200 MB of search output
# through rg-shim (its peak memory must not grow with the output). Each runs
# in the standard-library corpus against its index, as an agent runs it.
set -euo pipefail
: "${QUORVEL_BENCH_CORPUS:?set by bench/run.sh}" "${QUORVEL_BUILD:?set by bench/run.sh}"
corpus=$QUORVEL_BENCH_CORPUS
bin=$QUORVEL_BUILD/quorvel-code
measure=$QUORVEL_BUILD/quorvel_measure
runs=${QUORVEL_BENCH_RUNS:-5}

work=$(mktemp -d /tmp/qbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home QUORVEL_CACHE_DIR=$work/cache QUORVEL_SKIP_DAEMON_WARM=1 QUORVEL_TELEMETRY_DISABLED=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG QUORVEL_HOOK_DEBUG_LOG QUORVEL_HOOK_TEST_MARKER \
  QUORVEL_HOOK_DUMP_STDIN QUORVEL_KG_MAX_LOOKUP QUORVEL_KG_TOPK
mkdir -p "$HOME" "$QUORVEL_CACHE_DIR"

if ! "$bin" build --repo-path "$corpus" --out-dir "$corpus/.git/quorvel-code" >"$work/build.log" 2>&1; then
  echo "hostile_input: skipped: could not index the corpus with \`quorvel-code build\`"
  exit 0
fi

python3 - "$corpus" "$work" <<'PY'
import base64, json, os, sys
corpus, work = sys.argv[1], sys.argv[2]
def write(name, text):
    with open(os.path.join(work, name), "w") as f:
        f.write(text)
def payload(tool, tool_input, tool_response):
    return json.dumps({"session_id": "bench", "cwd": corpus, "hook_event_name": "PostToolUse",
                       "tool_name": tool, "tool_input": tool_input, "tool_response": tool_response})
write("pieces-256k", "a/" * 256000 + "\n")
write("pieces-2m", "a/" * 2000000 + "\n")
b64 = base64.b64encode(os.urandom(768 * 1024)).decode() + "\n"
write("base64", "json/decoder.py:1:" + b64 + b64)
write("grep-huge-path", payload("Grep", {"pattern": "x", "path": corpus},
                                {"filenames": [os.path.join(corpus, "a/" * 65536 + "x.py")]}))
write("codex-base64", payload("Bash", {"command": "rg -n x"}, {"output": b64}))
write("many-paths", payload("Bash", {"command": "rg -n x"},
                            {"stdout": "".join(f"p{i}/f{i}.py:1:x\n" for i in range(100000))}))
PY
# 200 MB of ordinary search output, made by repeating the corpus's own lines.
(cd "$corpus" && git grep -n import -- '*.py') >"$work/chunk" || true
python3 - "$work/chunk" "$work/output-200mb" <<'PY'
import sys
chunk = open(sys.argv[1], "rb").read() or b"a.py:1:import x\n"
with open(sys.argv[2], "wb") as out:
    for _ in range(200_000_000 // len(chunk) + 1):
        out.write(chunk)
PY

row() {  # <label> <stdin file> <command...>
  local label=$1 input=$2
  shift 2
  read -r median p90 cpu peak < <(cd "$corpus" && "$measure" "$runs" "$input" "$@" | sed -E 's/[a-z0-9_]+=//g')
  printf '  %-44s %8s ms (goal: at most 100 ms)  peak %6s MB  [p90 %s ms, CPU %s ms]\n' \
    "$label" "$median" "$peak" "$p90" "$cpu"
}

echo "worst inputs, median of $runs runs:"
row "rg-shim, 'a/' x 256,000 in one line" "$work/pieces-256k" "$bin" rg-shim --cwd "$corpus"
row "rg-shim, 'a/' x 2,000,000 in one line" "$work/pieces-2m" "$bin" rg-shim --cwd "$corpus"
row "rg-shim, a 1 MB base64 line" "$work/base64" "$bin" rg-shim --cwd "$corpus"
row "claude-hook, Grep naming one 128 KB path" "$work/grep-huge-path" "$bin" claude-hook
row "codex-hook, a 1 MB base64 line" "$work/codex-base64" "$bin" codex-hook
row "claude-hook, 100,000 distinct paths" "$work/many-paths" "$bin" claude-hook
read -r median _ _ peak < <(cd "$corpus" && "$measure" 1 "$work/output-200mb" "$bin" rg-shim --cwd "$corpus" |
  sed -E 's/[a-z0-9_]+=//g')
echo "rg-shim, 200 MB of search output: $median ms; peak memory $peak MB (goal: at most 64 MB, whatever the size)"
