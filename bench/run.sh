#!/usr/bin/env bash
# Runs every benchmark against the standard-library corpus and prints each
# figure beside its goal.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=$("$here/bench/make_corpus.sh" "${QUORVEL_BENCH_DIR:-$HOME/.cache/quorvel-code-build}/stdlib-corpus")
case "$build" in /*) ;; *) build="$here/$build" ;; esac
export QUORVEL_BENCH_CORPUS="$corpus" QUORVEL_BUILD="$build"
shopt -s nullglob
for b in "$here"/bench/*.bench.sh; do
  echo "== $(basename "$b" .bench.sh)"
  "$b"
done
