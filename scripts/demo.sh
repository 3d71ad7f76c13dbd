#!/usr/bin/env bash
# Runs the main job on this repository with the freshly built program.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/quorvel-code"
export QUORVEL_SKIP_DAEMON_WARM=1
"$bin" --version
"$bin" help || true
