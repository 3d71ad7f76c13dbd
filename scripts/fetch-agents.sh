#!/usr/bin/env bash
# Fetches the two coding agents the real-client tests drive, Claude Code and
# Codex, at pinned versions with npm, checks every tarball against the
# recorded checksum and unpacks them outside the source tree, laid out as npm
# installs them (node_modules/<package>). Each agent ships its program in a
# separate per-platform package, fetched beside it. Without the registry (or
# on a platform without recorded checksums) it says so and leaves the agents
# out: the tests that need them skip. A checksum mismatch is an error.
set -euo pipefail

source "$(dirname "$0")/npm-packs.sh"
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
tarballs=()
for p in "${packages[@]}"; do
  read -r name_at_version tarball _ <<<"$p"
  wanted+=("$name_at_version")
  tarballs+=("$tarball")
done
if ! npm_pack "$work" "${wanted[@]}"; then
  npm_pack_failed "$work" "fetch-agents: npm pack failed (no registry?); real-client tests will skip"
  exit 0
fi
verify_tarballs "$work" "${tarballs[@]}"

rm -rf "$dest"
for p in "${packages[@]}"; do
  read -r _ tarball dir <<<"$p"
  unpack_tarball "$work/$tarball" "$dest/node_modules/$dir"
done
touch "$marker"
echo "Claude Code $claude_version and Codex $codex_version unpacked in $dest" >&2
