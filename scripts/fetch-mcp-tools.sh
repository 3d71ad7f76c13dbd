#!/usr/bin/env bash
# Fetches the MCP protocol's own tools that the tests run against
# `quorvel-code mcp`: the published conformance suite and the reference
# client library, at the versions pinned in tests/data/mcp-tools (with the
# lock file of their dependencies). The two packages' tarballs are checked
# against scripts/checksums.sha256 and every dependency against the lock
# file's integrity hashes (npm ci). Without the registry it says so and
# leaves them out: the tests that need them skip. A checksum mismatch is an
# error.
# The conformance suite stays at 0.1.13: later releases need Node.js 22.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/npm-packs.sh"
conformance_version=0.1.13
sdk_version=1.32.2
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/mcp-tools
marker="$dest/.verified-conformance-$conformance_version-sdk-$sdk_version"

if [ -f "$marker" ]; then
  exit 0
fi
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "fetch-mcp-tools: no node/npm; the MCP conformance tests will skip" >&2
  exit 0
fi

# package name@version and the tarball name npm pack writes
packages=(
  "@modelcontextprotocol/conformance@$conformance_version modelcontextprotocol-conformance-$conformance_version.tgz"
  "@modelcontextprotocol/sdk@$sdk_version modelcontextprotocol-sdk-$sdk_version.tgz"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wanted=()
tarballs=()
for p in "${packages[@]}"; do
  read -r name_at_version tarball <<<"$p"
  wanted+=("$name_at_version")
  tarballs+=("$tarball")
done
if ! npm_pack "$work" "${wanted[@]}"; then
  npm_pack_failed "$work" "fetch-mcp-tools: npm pack failed (no registry?); the MCP conformance tests will skip"
  exit 0
fi
verify_tarballs "$work" "${tarballs[@]}"

mkdir -p "$work/tree"
cp "$here/tests/data/mcp-tools/package.json" "$here/tests/data/mcp-tools/package-lock.json" "$work/tree/"
if ! (cd "$work/tree" && npm ci --loglevel=error --ignore-scripts --no-audit --no-fund \
        --cache "$work/npm-cache" >/dev/null 2>"$work/npm.err"); then
  if grep -qi integrity "$work/npm.err"; then
    echo "fetch-mcp-tools: a dependency does not match its lock file's integrity hash:" >&2
    sed 's/^/  /' "$work/npm.err" | head -5 >&2
    exit 1
  fi
  echo "fetch-mcp-tools: npm ci failed; the MCP conformance tests will skip:" >&2
  sed 's/^/  /' "$work/npm.err" | head -3 >&2
  exit 0
fi
# The unpacked packages are the tarballs checked above.
for p in "${packages[@]}"; do
  read -r name_at_version tarball <<<"$p"
  name=${name_at_version%@*}
  installed=$(node -p "require('$work/tree/node_modules/$name/package.json').version")
  if [ "$name@$installed" != "$name_at_version" ]; then
    echo "fetch-mcp-tools: $name is $installed, want ${name_at_version##*@}" >&2
    exit 1
  fi
done

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/tree" "$dest"
touch "$marker"
echo "MCP conformance suite $conformance_version and SDK $sdk_version installed in $dest" >&2
