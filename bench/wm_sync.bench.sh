#!/usr/bin/env bash
# The workload daemon's sync of a generated 5,000-workload topology (about
# 50 MB) from a mock file: its time (goal <= 1 s), the resident memory after
# it (goal <= 3x the topology's size) and the peak during it (goal <= 8x).
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
runs=${QUORVEL_BENCH_SYNC_RUNS:-3}
work=$(mktemp -d /tmp/qwmsync.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home QUORVEL_CACHE_DIR=$work/cache
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG
mkdir -p "$HOME" "$QUORVEL_CACHE_DIR"

"$build/wm_sync_bench" generate "$work/topology.json" 5000
printf '{"mockTopologyPath":"%s"}' "$work/topology.json" >"$QUORVEL_CACHE_DIR/config.json"

field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
best=""
for i in $(seq "$runs"); do
  # A fresh process each time: its memory figures are the sync's own.
  "$build/wm_sync_bench" sync "$work/topology.json" >"$work/run$i" 2>"$work/err$i" || { cat "$work/err$i"; exit 1; }
  t=$(field sync_seconds "$work/run$i")
  if [ -z "$best" ] || awk -v a="$t" -v b="$(field sync_seconds "$work/$best")" 'BEGIN {exit !(a < b)}'; then best=run$i; fi
done
r=$work/$best
awk -v size="$(field topology_bytes "$r")" -v n="$(field workloads "$r")" -v t="$(field sync_seconds "$r")" \
    -v before="$(field rss_before_bytes "$r")" -v after="$(field rss_after_bytes "$r")" -v peak="$(field peak_bytes "$r")" \
    -v runs="$runs" 'BEGIN {
  mb = 1048576
  printf "sync of %d workloads (%.1f MB topology): %.3f s, best of %d (goal <= 1 s)\n", n, size / mb, t, runs
  printf "  resident after: %.1f MB = %.2fx the topology (goal <= 3x); %.1f MB before the sync\n", after / mb, after / size, before / mb
  printf "  peak: %.1f MB = %.2fx the topology (goal <= 8x)\n", peak / mb, peak / size
}'
echo "  $(grep '^summary ' "$r" | cut -d' ' -f2-)"
