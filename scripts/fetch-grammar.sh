#!/usr/bin/env bash
# Fetches the tree-sitter Python grammar at a pinned version with npm, checks
# the tarball against the recorded checksum and unpacks it outside the source
# tree. Prints nothing when the grammar is already in place.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
version=0.23.6
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/tree-sitter-python-$version
expected=$(awk '$2 == "tree-sitter-python-'"$version"'.tgz" {print $1}' "$here/scripts/checksums.sha256")

if [ -f "$dest/.verified" ] && [ -f "$dest/src/parser.c" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# npm's cache goes with the work directory: nothing is left in ~/.npm.
(cd "$work" && npm pack --silent --cache "$work/npm-cache" "tree-sitter-python@$version" >/dev/null)
tarball="$work/tree-sitter-python-$version.tgz"
actual=$(sha256sum "$tarball" | awk '{print $1}')
if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
  echo "tree-sitter-python-$version.tgz: checksum mismatch (got $actual, want ${expected:-nothing recorded})" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1
touch "$dest/.verified"
echo "tree-sitter-python $version unpacked in $dest" >&2
