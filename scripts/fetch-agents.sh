#!/usr/bin/env bash
# Fetches the two coding agents the real-client tests drive, Claude Code and
# Codex, at pinned versions with npm, checks every tarball against the
# recorded checksum and unpacks them outside the source tree, laid out as npm
# installs them (node_modules/<package>). Each agent ships its program in a
# separate per-platform package, fetched beside it. Without the registry (or
# on a platform without recorded checksums) it says so and leaves the agents
# out: the tests that need them skip. A checksum mismatch is an error.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
claude_version=2.1.346
codex_version=0.171.0
dest=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}/agent-clients
marker="$dest/.verified-claude-code-$claude_version-codex-$codex_version"

if [ -f "$marker" ]; then
  exit 0
fi

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) platform=linux-x64 ;;
  *)
    echo "fetch-agents: no pinned agent packages for $(uname -s)-$(uname -m); real-client tests will skip" >&2
    exit 0
    ;;
esac

# package name@version, tarball name as npm pack writes it, directory under node_modules
packages=(
  "@anthropic-ai/claude-code@$claude_version anthropic-ai-claude-code-$claude_version.tgz @anthropic-ai/claude-code"
  "@anthropic-ai/claude-code-$platform@$claude_version anthropic-ai-claude-code-$platform-$claude_version.tgz @anthropic-ai/claude-code-$platform"
  "@openai/codex@$codex_version openai-codex-$codex_version.tgz @openai/codex"
  "@openai/codex@$codex_version-$platform openai-codex-$codex_version-$platform.tgz @openai/codex-$platform"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wanted=()
for p in "${packages[@]}"; do
  read -r name_at_version _ _ <<<"$p"
  wanted+=("$name_at_version")
done
# npm's cache goes with the work directory: nothing is left in ~/.npm.
if ! (cd "$work" && npm pack --loglevel=error --cache "$work/npm-cache" "${wanted[@]}" >/dev/null 2>"$work/npm.err"); then
  echo "fetch-agents: npm pack failed (no registry?); real-client tests will skip:" >&2
  sed 's/^/  /' "$work/npm.err" | head -3 >&2
  exit 0
fi

for p in "${packages[@]}"; do
  read -r _ tarball _ <<<"$p"
  expected=$(awk -v name="$tarball" '$2 == name {print $1}' "$here/scripts/checksums.sha256")
  actual=$(sha256sum "$work/$tarball" | awk '{print $1}')
  if [ -z "$expected" ] || [ "$actual" != "$expected" ]; then
    echo "$tarball: checksum mismatch (got $actual, want ${expected:-nothing recorded})" >&2
    exit 1
  fi
done

rm -rf "$dest"
for p in "${packages[@]}"; do
  read -r _ tarball dir <<<"$p"
  mkdir -p "$dest/node_modules/$dir"
  tar -xzf "$work/$tarball" -C "$dest/node_modules/$dir" --strip-components=1 --no-same-owner
done
touch "$marker"
echo "Claude Code $claude_version and Codex $codex_version unpacked in $dest" >&2
