#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: when every
# package is present and the grammar and the agents are unpacked it only checks.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libpcre2-dev libsimdjson-dev libtbb-dev
  libcurl4-openssl-dev libssl-dev libutf8proc-dev libtree-sitter-dev
  libigraph-dev libgtest-dev libgmock-dev
  git ripgrep zsh python3 npm ca-certificates openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm comes with the machine's Node.js on some machines; do not fight it.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/scripts/fetch-grammar.sh"
"$here/scripts/fetch-agents.sh"
