#!/usr/bin/env bash
# Fetches the tree-sitter grammars the program compiles in, each at a pinned
# version with npm, checks every tarball against the recorded checksum and
# unpacks each outside the source tree, in tree-sitter-<name>-<version>.
# Prints nothing when every grammar is already in place.
#   usage: scripts/fetch-grammars.sh           fetch what is missing
#          scripts/fetch-grammars.sh --list    print "<name> <version> <source folders>" per grammar
#
# The runtime is Debian's libtree-sitter (0.20), which loads grammars of ABI
# 13 and 14 only: each pin is the newest published version whose
# src/parser.c says LANGUAGE_VERSION 14 (the next ones are generated for
# ABI 15). The source folders are those holding a parser.c to compile.
set -euo pipefail

source "$(dirname "$0")/npm-packs.sh"
# name version source-folders (comma-separated)
grammars=(
  "python 0.23.6 src"
  "javascript 0.23.1 src"
  "typescript 0.23.2 typescript/src,tsx/src"
  "go 0.23.4 src"
  "rust 0.23.3 src"
  "java 0.23.5 src"
  "c 0.23.6 src"
  "cpp 0.23.4 src"
  "c-sharp 0.23.1 src"
  "ruby 0.23.1 src"
  "php 0.23.12 php/src"
)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${grammars[@]}"
  exit 0
fi
base=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}

missing=()
for g in "${grammars[@]}"; do
  read -r name version _ <<<"$g"
  [ -f "$base/tree-sitter-$name-$version/.verified" ] || missing+=("$name $version")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wanted=()
tarballs=()
for m in "${missing[@]}"; do
  read -r name version <<<"$m"
  wanted+=("tree-sitter-$name@$version")
  tarballs+=("tree-sitter-$name-$version.tgz")
done
if ! npm_pack "$work" "${wanted[@]}"; then
  npm_pack_failed "$work" "fetch-grammars: npm pack failed"
  exit 1
fi
verify_tarballs "$work" "${tarballs[@]}"
for m in "${missing[@]}"; do
  read -r name version <<<"$m"
  dest="$base/tree-sitter-$name-$version"
  rm -rf "$dest"
  unpack_tarball "$work/tree-sitter-$name-$version.tgz" "$dest"
  touch "$dest/.verified"
  echo "tree-sitter-$name $version unpacked in $dest" >&2
done
