#!/usr/bin/env bash
# The workload daemon as its clients see it: `quorvel-code workloads status`
# against a running daemon (the whole client process, start to exit), and
# the daemon's own answer to "ping" over its socket. The daemon serves a
# small bundled example topology in an isolated user.
set -euo pipefail
: "${QUORVEL_BUILD:?set by bench/run.sh}"
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$QUORVEL_BUILD/quorvel-code
measure=$QUORVEL_BUILD/quorvel_measure
pinger=$QUORVEL_BUILD/wm_request_bench
runs=${QUORVEL_BENCH_RUNS:-200}

work=$(mktemp -d /tmp/qwm.XXXXXX)
cleanup() {
  "$bin" daemon shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home QUORVEL_CACHE_DIR=$work/cache QUORVEL_SKIP_MIGRATIONS=1 QUORVEL_TELEMETRY_DISABLED=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG QUORVEL_SKIP_DAEMON_WARM
mkdir -p "$HOME" "$QUORVEL_CACHE_DIR"
examples=$here/tests/data/example-topology
printf '{"mockTopologyPath":"%s","mockSchemaPath":"%s"}\n' "$examples/topology.json" "$examples/schema.json" \
  >"$QUORVEL_CACHE_DIR/config.json"

"$bin" workloads sync >/dev/null  # starts the daemon and loads the example
"$bin" workloads status >"$work/status"
if ! grep -q 'workloads=[1-9]' "$work/status"; then
  echo "workloads: the daemon did not load the example topology: $(cat "$work/status")"
  exit 1
fi

read -r median p90 cpu peak < <("$measure" "$runs" - "$bin" workloads status | sed -E 's/[a-z0-9_]+=//g')
echo "workloads status against a running daemon, $runs runs:"
echo "  median wall time  $median ms   (goal: at most 5 ms)   [p90 $p90 ms, CPU $cpu ms, peak $peak MB]"
read -r pmedian pp90 _ < <("$pinger" "$QUORVEL_CACHE_DIR/wm.sock" $((runs * 10)) | sed -E 's/[a-z0-9_]+=//g')
echo "daemon answer to ping over the socket, $((runs * 10)) exchanges:"
echo "  median            $pmedian ms   (goal: under 0.2 ms)   [p90 $pp90 ms]"
