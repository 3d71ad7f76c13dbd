#!/usr/bin/env bash
# The definitions, callers and tests of Go and C symbols in the reference
# layer against each language's own server, on real code fetched at pinned
# versions (scripts/fetch-lang-bench.sh): gopls on Go's own net/url, sort,
# strings, path and path/filepath with their tests; clangd on tree-sitter's
# C runtime, and on googletest's C++ with its samples' tests. Prints, per language, the definitions found, the callers'
# precision and recall and the tests found (bench/lang_refs.py says how
# they are counted), each beside its goal; for the languages whose server
# does not run here, why they are not measured. (JavaScript and TypeScript:
# bench/js_refs.bench.sh.)
#   QUORVEL_LANG_REFS_SAMPLE  functions and methods sampled per language (default 300;
#                             C++ takes a quarter of it, clangd being slowest there)
#   QUORVEL_LANG_REFS_VERBOSE=1  every disagreement on stderr
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/quorvel-code
# The corpora stay in the user's cache between runs, and rustup finds its
# toolchains from the user's HOME: both before bench_env.sh moves HOME.
cache=${QUORVEL_THIRD_PARTY_DIR:-"$HOME/.cache/quorvel-code-build"}
rust_analyzer_runs=false
rust_analyzer_says=$(rust-analyzer --version 2>&1) && rust_analyzer_runs=true
rust_analyzer_says=${rust_analyzer_says%%$'\n'*}
. "$here/bench/bench_env.sh"

verbose=()
[ -n "${QUORVEL_LANG_REFS_VERBOSE:-}" ] && verbose=(--verbose)

report() {  # <figures file> <label>: one line per language, each figure beside its goal
  awk -v label="$2" '{
    # <lang> definitions <found> <total> callers <sites found> <sites> <confirmed> <wrong> <unknown> guesses <n> tests <found> <total>
    lang = $1; found = $3; defs = $4; hit = $6; ref = $7; confirmed = $8; wrong = $9; unknown = $10; guesses = $12
    tfound = $14; tests = $15
    judged = confirmed + wrong
    if (lang != "c") t = sprintf("tests found %.3f of %d (goal >= 0.90)", tests ? tfound / tests : 0, tests)
    else t = "tests found: none to find (C has no test convention of its own; gtest'"'"'s TEST is C++)"
    printf "%s%s: definitions found %.3f of %d (goal >= 0.95); callers precision %.3f of %d (goal >= 0.90), recall %.3f of %d (goal >= 0.80); %s; %d callers the server does not resolve, %d guesses apart\n",
      lang, label, defs ? found / defs : 0, defs, judged ? confirmed / judged : 0, judged, ref ? hit / ref : 0, ref, t, unknown, guesses
  }' "$1"
}

# measure <lang> <label> <corpus> <sample> <server command...>: the corpus
# copied into a repository of its own, its layer built and dumped, and the
# comparison.
measure() {
  local lang=$1 label=$2 corpus=$3 sample=$4
  shift 4
  local repo=$work/$lang
  cp -r "$corpus" "$repo"
  rm -rf "$repo/.git"
  if [ -f "$repo/compile_commands.json" ]; then
    sed -i "s#\"directory\": \"[^\"]*\"#\"directory\": \"$repo\"#" "$repo/compile_commands.json"
  fi
  git -C "$repo" -c init.defaultBranch=main init -q
  git -C "$repo" add -A
  git -C "$repo" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m corpus
  if ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$repo" --out-dir "$work/out-$lang" --rebuild \
    >"$work/build-$lang.log" 2>&1; then
    echo "$lang: skipped: the build failed:"
    sed 's/^/  /' "$work/build-$lang.log" | tail -3
    return 0
  fi
  "$build/refs_dump" "$work/out-$lang" >"$work/dump-$lang"
  if ! python3 "$here/bench/lang_refs.py" --lang "$lang" "$repo" "$work/dump-$lang" \
    --sample "$sample" "${verbose[@]+"${verbose[@]}"}" -- "$@" \
    >"$work/figures-$lang" 2>"$work/lang-$lang.log"; then
    echo "$lang: failed: the comparison with $1 stopped:"
    sed 's/^/  /' "$work/lang-$lang.log" | tail -3
    return 0
  fi
  [ -n "${QUORVEL_LANG_REFS_VERBOSE:-}" ] && cat "$work/lang-$lang.log" >&2
  report "$work/figures-$lang" "$label"
}

if ! listing=$(QUORVEL_THIRD_PARTY_DIR=$cache "$here/scripts/fetch-lang-bench.sh" 2>"$work/fetch.log"); then
  echo "lang refs: skipped: the corpora could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
  listing=""
fi
corpus_of() { awk -v k="$1" '$1 == k {print $2}' <<<"$listing"; }
sample=${QUORVEL_LANG_REFS_SAMPLE:-300}
clangd_label=" (clangd $(clangd --version 2>/dev/null | grep -o 'version [0-9.]*' | head -1 | cut -d' ' -f2))"

# Go: gopls, with the Go toolchain it loads packages through, offline.
go_corpus=$(corpus_of go)
if [ -z "$go_corpus" ] || ! command -v gopls >/dev/null 2>&1 || ! command -v go >/dev/null 2>&1; then
  echo "go: callers against gopls: not measured: gopls, go or the Go corpus could not be installed:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! gopls version >/dev/null 2>&1; then
  echo "go: callers against gopls: not measured: gopls does not run here ($(gopls version 2>&1 | head -1))"
else
  # Debian's gopls 0.5.0 names no version of its own: the package's.
  label=" (gopls $(dpkg-query -W -f='${Version}' gopls 2>/dev/null || echo '?') with $(go version | awk '{print $3}'))"
  GOFLAGS=-mod=mod GOPROXY=off GOPATH=$work/gopath GOCACHE=$work/gocache measure go "$label" "$go_corpus" "$sample" gopls
fi

# C: clangd. Every file is open, so the references of every source file are
# in its index of open files: its background index, whose threads run at
# the lowest priority, could wait long on a busy machine.
c_corpus=$(corpus_of c)
if [ -z "$c_corpus" ]; then
  echo "c: callers against clangd: not measured: the C corpus could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v clangd >/dev/null 2>&1; then
  echo "c: callers against clangd: not measured: clangd is not installed (scripts/install-deps.sh --tests installs it)"
else
  measure c "$clangd_label" "$c_corpus" "$sample" clangd --background-index=false --log=error
fi

cpp_corpus=$(corpus_of cpp)
if [ -z "$cpp_corpus" ]; then
  echo "cpp: callers against clangd: not measured: the C++ corpus is not installed:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v clangd >/dev/null 2>&1; then
  echo "cpp: callers against clangd: not measured: clangd is not installed (scripts/install-deps.sh --tests installs it)"
else
  measure cpp "$clangd_label" "$cpp_corpus" "$((sample / 4))" clangd --background-index=false --log=error
fi
if $rust_analyzer_runs; then
  echo "rust: callers against rust-analyzer: not measured: no Rust corpus is fetched yet ($rust_analyzer_says runs)"
else
  echo "rust: callers against rust-analyzer: not measured: rust-analyzer does not run here (${rust_analyzer_says:-not found}; Debian bookworm has no package of it and the project does not install one)"
fi
echo "java: callers against jdtls: not measured: no Java language server is packaged by Debian bookworm or npm (jdtls comes from Eclipse's own downloads)"
echo "csharp: callers against csharp-ls: not measured: csharp-ls and OmniSharp come from NuGet and .NET, which neither Debian nor npm provide"
echo "ruby: callers against ruby-lsp: not measured: ruby-lsp and solargraph come from RubyGems, which neither Debian bookworm nor npm provide"
echo "php: callers against intelephense: not measured: the comparison is not built yet (intelephense is published on npm)"
