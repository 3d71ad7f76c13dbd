#!/usr/bin/env bash
# The workload queries on a generated topology of 5,000 workloads (about
# 50 MB of pretty JSON): `grep` of a literal and of a regex beside `rg` over
# the same documents as files (goal: at most twice rg's time), and
# `find --has-value a.b[]=x*` (goal: at most 100 ms).
set -euo pipefail
bin=${QUORVEL_BUILD:?run through bench/run.sh}/workload_queries_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! command -v rg >/dev/null; then
  echo "workload queries: skipped: rg is not installed"
  exit 0
fi
"$bin" "$tmp/topology" --workloads "${QUORVEL_BENCH_WORKLOADS:-5000}" --runs "${QUORVEL_BENCH_RUNS:-7}" >"$tmp/out"
field() { awk -v k="$1" '$1 == k {print $2}' "$tmp/out"; }
printf '%s workloads, %s MB of pretty JSON (median of the runs)\n' "$(field workloads)" "$(field megabytes)"
for kind in literal regex; do
  ours=$(field "grep_${kind}_ms")
  theirs=$(field "rg_${kind}_ms")
  printf '  grep, %-7s %7.1f ms   rg %7.1f ms   ratio %.2f (goal <= 2.00)   [%s lines; rg %s]\n' "$kind" "$ours" \
    "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')" "$(field "grep_${kind}_lines")" \
    "$(field "rg_${kind}_lines")"
done
printf '  find --has-value outbound_calls[].target.host=postgres*   %7.1f ms (goal <= 100 ms)   [%s selected]\n' \
  "$(field find_has_value_ms)" "$(field find_selected)"
