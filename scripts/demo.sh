#!/usr/bin/env bash
# Runs the main job on this repository with the freshly built program: builds
# its index, shows what the lookup finds for one of its files, and shows a
# ripgrep search as the shell shim passes it through the program.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
bin="$build/quorvel-code"
export QUORVEL_SKIP_DAEMON_WARM=1 QUORVEL_TELEMETRY_DISABLED=1
"$bin" --version

git_dir=$(git -C "$here" rev-parse --absolute-git-dir)
echo "== build --repo-path $here --out-dir $git_dir/quorvel-code"
"$bin" build --repo-path "$here" --out-dir "$git_dir/quorvel-code" --verbose
echo "== index files"
ls -l "$git_dir/quorvel-code"

echo "== query src/index/incremental.cpp"
out=$(cd "$here" && "$bin" query src/index/incremental.cpp)
printf '%s\n' "${out:-(no related files)}"

echo "== rg -n 'bool has_git_component' src | quorvel-code rg-shim ..."
set +e
found=$(cd "$here" && rg -n 'bool has_git_component' src)
status=$?
set -e
printf '%s\n' "$found" | "$bin" rg-shim --pattern 'bool has_git_component' --cwd "$here" --exit-code "$status"

# The workload daemon, in a throw-away user of its own, serving the small
# example topology bundled with the tests (a real portal: see README).
wm=$(mktemp -d /tmp/qdemo.XXXXXX)
stop_daemon() {
  HOME=$wm/home QUORVEL_CACHE_DIR=$wm/cache "$bin" daemon shutdown >/dev/null 2>&1 || true
  rm -rf "$wm"
}
trap stop_daemon EXIT
(
  export HOME=$wm/home QUORVEL_CACHE_DIR=$wm/cache
  unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG
  mkdir -p "$HOME" "$QUORVEL_CACHE_DIR"
  examples=$here/tests/data/example-topology
  printf '{"mockTopologyPath":"%s","mockSchemaPath":"%s"}\n' "$examples/topology.json" "$examples/schema.json" \
    >"$QUORVEL_CACHE_DIR/config.json"
  echo "== workloads sync   (starts the daemon on $QUORVEL_CACHE_DIR/wm.sock)"
  "$bin" workloads sync
  echo "== workloads status"
  "$bin" workloads status
  echo "== workloads grep -n postgres"
  "$bin" workloads grep -n postgres
  echo "== daemon shutdown"
  "$bin" daemon shutdown
)
