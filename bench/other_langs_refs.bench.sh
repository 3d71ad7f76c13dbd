#!/usr/bin/env bash
# The callers of Go, C and C++, Rust, Java, C#, Ruby and PHP symbols against
# each language's own server, where one runs here. None is compared yet:
# this says, per language, which server the comparison needs and whether it
# is installed, so that make bench shows what is not measured rather than
# leaving it out. (JavaScript and TypeScript: bench/js_refs.bench.sh.)
set -euo pipefail
say() {  # <language> <server> <command>
  if command -v "$3" >/dev/null 2>&1; then
    echo "$1: callers against $2: not measured: the comparison is not built yet ($3 is installed)"
  else
    echo "$1: callers against $2: not measured: $3 does not run here (scripts/install-deps.sh does not install it)"
  fi
}
say go gopls gopls
say c clangd clangd
say cpp clangd clangd
say rust rust-analyzer rust-analyzer
say java jdtls jdtls
say csharp "csharp-ls" csharp-ls
say ruby "ruby-lsp" ruby-lsp
say php intelephense intelephense
