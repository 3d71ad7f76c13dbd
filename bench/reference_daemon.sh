#!/usr/bin/env bash
# Builds the program as it was at a commit of this repository, once, into
# the benchmarks' cache, and prints the path of its executable: a reference
# measured in the same run as the program under test. Prints nothing when
# that commit cannot be had (a shallow clone) or does not build.
#   usage: bench/reference_daemon.sh <commit>
set -uo pipefail
commit=$1
here=$(cd "$(dirname "$0")/.." && pwd)
full=$(git -C "$here" rev-parse --verify --quiet "$commit^{commit}") || exit 0
dir=${QUORVEL_BENCH_DIR:-$HOME/.cache/quorvel-code-build}/program-${full:0:12}
if [ ! -x "$dir/build/quorvel-code" ]; then
  echo "building the program at ${full:0:7} once, as the benchmarks' reference (a few minutes; log in $dir/build.log)" >&2
  rm -rf "$dir" && mkdir -p "$dir/src"
  {
    git -C "$here" archive "$full" | tar -x -C "$dir/src" &&
      cmake -S "$dir/src" -B "$dir/build" -G Ninja -DQUORVEL_BUILD_TESTS=OFF &&
      cmake --build "$dir/build" -j "$(nproc)" --target quorvel-code
  } >"$dir/build.log" 2>&1 || exit 0
fi
echo "$dir/build/quorvel-code"
