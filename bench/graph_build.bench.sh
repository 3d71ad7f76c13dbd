#!/usr/bin/env bash
# build_graph of the standard-library corpus: wall time and peak memory with
# all cores (goals: at most 2 s and 1 GB on an 8-core machine), the scaling
# from one core to all, and the kg.graph.json write and read-back times.
set -euo pipefail
corpus=${QUORVEL_BENCH_CORPUS:?run through bench/run.sh}
bin=${QUORVEL_BUILD:?run through bench/run.sh}/graph_build_bench
cores=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

for parser in default tree_sitter; do
  flag=""
  [ "$parser" = tree_sitter ] && flag="--tree-sitter"
  "$bin" "$corpus" --threads "$cores" $flag --write "$tmp/kg.graph.json" >"$tmp/all" 2>/dev/null
  # The build alone, without the read-back's second graph, for the memory figure.
  "$bin" "$corpus" --threads "$cores" $flag >"$tmp/build" 2>/dev/null
  printf 'parser %-11s %d threads: build %6.2f s (goal <= 2.00 s)  peak %6.0f MB (goal <= 1024 MB)  %s nodes, %s edges\n' \
    "$parser" "$cores" "$(field build_seconds "$tmp/build")" "$(field peak_rss_mb "$tmp/build")" \
    "$(field nodes "$tmp/build")" "$(field edges "$tmp/build")"
  printf '  kg.graph.json %s MB: write %s s, read back %s s\n' \
    "$(( $(stat -c %s "$tmp/kg.graph.json") / 1048576 ))" "$(field write_seconds "$tmp/all")" "$(field read_seconds "$tmp/all")"
  line="  scaling:"
  t=1
  while [ "$t" -le "$cores" ]; do
    "$bin" "$corpus" --threads "$t" $flag >"$tmp/s" 2>/dev/null
    line="$line $t: $(field build_seconds "$tmp/s") s"
    t=$((t * 2))
  done
  echo "$line"
done
