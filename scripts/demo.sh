#!/usr/bin/env bash
# Runs the main job on this repository with the freshly built program: builds
# its index, shows what the lookup finds for one of its files, and shows a
# ripgrep search as the shell shim passes it through the program.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/quorvel-code"
export QUORVEL_SKIP_DAEMON_WARM=1 QUORVEL_TELEMETRY_DISABLED=1
"$bin" --version

git_dir=$(git -C "$here" rev-parse --absolute-git-dir)
echo "== build --repo-path $here --out-dir $git_dir/quorvel-code"
"$bin" build --repo-path "$here" --out-dir "$git_dir/quorvel-code" --verbose
echo "== index files"
ls -l "$git_dir/quorvel-code"

echo "== query src/index/incremental.cpp"
out=$(cd "$here" && "$bin" query src/index/incremental.cpp)
printf '%s\n' "${out:-(no related files: the lookup reads the index of the main checkout, not of a linked worktree)}"

echo "== rg -n 'bool has_git_component' src | quorvel-code rg-shim ..."
set +e
found=$(cd "$here" && rg -n 'bool has_git_component' src)
status=$?
set -e
printf '%s\n' "$found" | "$bin" rg-shim --pattern 'bool has_git_component' --cwd "$here" --exit-code "$status"
