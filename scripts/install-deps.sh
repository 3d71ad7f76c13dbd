#!/usr/bin/env bash
# Installs what building the program needs, with --tests what the tests
# and benchmarks need too (the agent clients the real-client tests drive are
# fetched by scripts/fetch-agents.sh), and with --bench the parsers only the
# benchmarks run. Idempotent: when every package is present and the grammar
# is unpacked it only checks.
#   usage: scripts/install-deps.sh [--tests] [--bench]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

tests=false
bench=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    --bench) bench=true ;;
    *) echo "install-deps: unknown option $arg (usage: install-deps.sh [--tests] [--bench])" >&2; exit 2 ;;
  esac
done

# The program: its compiler and libraries (toml++ checks a Codex config.toml
# before it is edited), git (which it runs), ripgrep (whose output it
# enriches) and npm (which fetches the Python grammar).
packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libpcre2-dev libsimdjson-dev libtbb-dev
  libcurl4-openssl-dev libssl-dev libutf8proc-dev libtree-sitter-dev
  libigraph-dev libtomlplusplus-dev
  git ripgrep npm ca-certificates
)
# The tests and benchmarks: GoogleTest and the tools they drive; jedi is the
# reference the callers of Python symbols are measured against, and clangd
# that of C's (Go's gopls comes with scripts/fetch-lang-bench.sh, which the
# benchmark runs); strace counts the file-system calls of the warm MCP
# answers, and make and watch (from procps) capture the output of searches
# the shell tests run.
if $tests; then
  packages+=(libgtest-dev libgmock-dev zsh python3 python3-jedi clangd openssl strace make procps)
fi
# The benchmarks alone: the JDK's compiler, Ruby's interpreter and Mono's C#
# compiler (mcs, with its parser as a library) parse the Java, Ruby and C#
# whose definitions the benchmark compares.
if $bench; then
  packages+=(openjdk-17-jdk-headless ruby mono-mcs libmono-csharp4.0c-cil)
fi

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

"$here/scripts/fetch-grammars.sh"
