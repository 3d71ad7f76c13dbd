#!/usr/bin/env bash
# Runs the main job on this repository with the freshly built program: builds
# its index and shows what the lookup finds for one of its files.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/quorvel-code"
export QUORVEL_SKIP_DAEMON_WARM=1
"$bin" --version
"$bin" help || true

git_dir=$(git -C "$here" rev-parse --absolute-git-dir)
echo "== build --repo-path $here --out-dir $git_dir/quorvel-code"
"$bin" build --repo-path "$here" --out-dir "$git_dir/quorvel-code" --verbose
echo "== index files"
ls -l "$git_dir/quorvel-code"
# The lookup of the search hooks, once the program has it.
if out=$(cd "$here" && "$bin" query src/index/incremental.cpp 2>/dev/null); then
  echo "== query src/index/incremental.cpp"
  printf '%s\n' "${out:-(no related files found)}"
fi
