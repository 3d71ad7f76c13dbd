#!/usr/bin/env bash
# The Python parser over the standard-library corpus: single-thread throughput
# (goal: at least 50 MB/s) beside CPython's ast.parse and tree-sitter measured
# in the same run, and the peak heap of one parse against the file's size.
set -euo pipefail
corpus=${QUORVEL_BENCH_CORPUS:?run through bench/run.sh}
bin=${QUORVEL_BUILD:?run through bench/run.sh}/python_parser_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

find "$corpus" -name .git -prune -o -name '*.py' -type f -print | sort >"$tmp/files"

# CPython 3.13 when the machine has it, else python3.
python=python3
for p in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13; do
  if "$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    python=$p
    break
  fi
done

"$bin" throughput - <"$tmp/files" >"$tmp/ours"
"$bin" tree-sitter - <"$tmp/files" >"$tmp/ts"
"$bin" memory - <"$tmp/files" >"$tmp/mem"
"$python" - "$tmp/files" >"$tmp/cpython" 2>/dev/null <<'PY'
import ast, sys, time, warnings
warnings.simplefilter("ignore")
texts = []
for path in open(sys.argv[1]).read().split("\n"):
    if path:
        with open(path, "rb") as f:
            texts.append(f.read())
size = sum(len(t) for t in texts)
start = time.perf_counter()
for t in texts:
    try:
        ast.parse(t)
    except (SyntaxError, ValueError):
        pass
seconds = time.perf_counter() - start
print("version", sys.version.split()[0])
print("mb_per_s %.1f" % (size / seconds / 1e6))
PY

ours=$(field mb_per_s "$tmp/ours")
cpython=$(field mb_per_s "$tmp/cpython")
ts=$(field mb_per_s "$tmp/ts")
printf 'python parser: %s MB/s single thread (goal >= 50 MB/s) over %s files, %s MB, %s rejected\n' \
  "$ours" "$(field files "$tmp/ours")" "$(( $(field bytes "$tmp/ours") / 1000000 ))" "$(field rejected "$tmp/ours")"
printf '  CPython %s ast.parse: %s MB/s (ours x%s); tree-sitter: %s MB/s (ours x%s)\n' \
  "$(field version "$tmp/cpython")" "$cpython" "$(awk -v a="$ours" -v b="$cpython" 'BEGIN {printf "%.1f", a / b}')" \
  "$ts" "$(awk -v a="$ours" -v b="$ts" 'BEGIN {printf "%.1f", a / b}')"
printf '  peak heap of one parse: at most %sx the file size (files of 16 KiB or more: %s), %sx for the largest file (%s bytes)\n' \
  "$(field worst_ratio "$tmp/mem")" "$(basename "$(field worst_file "$tmp/mem")")" \
  "$(field largest_ratio "$tmp/mem")" "$(field largest_bytes "$tmp/mem")"
