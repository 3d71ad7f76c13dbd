#!/usr/bin/env bash
# The seven language passes over the standard-library corpus: their time
# beside the graph build's (goal: they add at most 10% to it).
set -euo pipefail
corpus=${QUORVEL_BENCH_CORPUS:?run through bench/run.sh}
build=${QUORVEL_BUILD:?run through bench/run.sh}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

"$build/multilang_bench" "$corpus" --runs 5 >"$tmp/passes"
passes=$(field passes_seconds "$tmp/passes")
line="  shared walk $(field shared_seconds "$tmp/passes") s; per pass:"
for p in cython native go js_ts docs configures shell; do
  line="$line $p $(field "${p}_seconds" "$tmp/passes") s"
done
if [ -x "$build/graph_build_bench" ]; then
  # The build includes the passes; compare them with the rest of it.
  "$build/graph_build_bench" "$corpus" >"$tmp/build" 2>/dev/null
  total=$(field build_seconds "$tmp/build")
  awk -v p="$passes" -v t="$total" 'BEGIN {
    rest = t - p; share = rest > 0 ? 100 * p / rest : 0
    printf "language passes %.3f s of a %.3f s graph build: +%.1f%% (goal <= 10%%)\n", p, t, share }'
else
  printf 'language passes %.3f s (goal: <= 10%% of the graph build; no graph build driver in this build)\n' "$passes"
fi
echo "$line"
echo "  $(field added_nodes "$tmp/passes") nodes added, $(field nodes "$tmp/passes") in the graph"
