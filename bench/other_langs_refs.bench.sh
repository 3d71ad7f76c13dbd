#!/usr/bin/env bash
# The definitions, callers and tests of Go, C, C++ and PHP symbols in the
# reference layer against each language's own server, and the definitions
# of Java, Ruby and C# against each language's own parser, on real code
# fetched at pinned versions (scripts/fetch-lang-bench.sh): gopls on Go's own
# net/url, sort, strings, path and path/filepath with their tests; clangd on
# tree-sitter's C runtime, and on googletest's C++ with its samples' tests;
# intelephense on Monolog and Symfony's Console; javac's own parser (its Tree
# API, bench/JavaDefinitions.java) on the JDK's java.util; Ruby's Ripper
# (bench/ruby_definitions.rb) on Rack and Thor; Mono's C# compiler's parser
# (bench/CSharpDefinitions.cs) on Edge.js's C#. Prints, per language, the
# definitions found, the callers' precision and recall and the tests found
# where a server gives them (bench/lang_refs.py and bench/defs_refs.py say
# how they are counted), each beside its goal; for what is not measured,
# why. (JavaScript and TypeScript: bench/js_refs.bench.sh.)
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
    # PHP'"'"'s goal is on its definitions (0.90, as for Java, C# and Ruby);
    # its callers are printed with none.
    defs_goal = lang == "php" ? "0.90" : "0.95"
    precision_goal = lang == "php" ? "no goal for PHP" : "goal >= 0.90"
    recall_goal = lang == "php" ? "no goal for PHP" : "goal >= 0.80"
    if (lang == "c") t = "tests found: none to find (C has no test convention of its own; gtest'"'"'s TEST is C++)"
    else if (lang == "php") t = "tests found: none to find (Debian'"'"'s PHP libraries ship no tests)"
    else t = sprintf("tests found %.3f of %d (goal >= 0.90)", tests ? tfound / tests : 0, tests)
    printf "%s%s: definitions found %.3f of %d (goal >= %s); callers precision %.3f of %d (%s), recall %.3f of %d (%s); %s; %d callers the server does not resolve, %d guesses apart\n",
      lang, label, defs ? found / defs : 0, defs, defs_goal, judged ? confirmed / judged : 0, judged, precision_goal,
      ref ? hit / ref : 0, ref, recall_goal, t, unknown, guesses
  }' "$1"
}

# layer <lang> <corpus>: the corpus copied into a repository of its own
# ($work/<lang>), its layer built and dumped ($work/dump-<lang>); says why
# and returns 1 when the build fails.
layer() {
  local lang=$1 corpus=$2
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
    return 1
  fi
  "$build/refs_dump" "$work/out-$lang" >"$work/dump-$lang"
}

# measure <lang> <label> <corpus> <sample> <server command...>: the layer of
# the corpus against the server.
measure() {
  local lang=$1 label=$2 corpus=$3 sample=$4
  shift 4
  local repo=$work/$lang
  layer "$lang" "$corpus" || return 0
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

# measure_definitions <lang> <label> <corpus> <why callers are not measured>
# <lister command...>: the layer's definitions of the corpus against those
# the lister prints (bench/defs_refs.py reads them), given the corpus's path
# and its files of the language below it.
measure_definitions() {
  local lang=$1 label=$2 corpus=$3 callers=$4 pattern
  shift 4
  case "$lang" in java) pattern='*.java' ;; ruby) pattern='*.rb' ;; csharp) pattern='*.cs' ;; esac
  local repo=$work/$lang
  layer "$lang" "$corpus" || return 0
  local files=()
  mapfile -t files < <(cd "$repo" && find . -name "$pattern" -type f -not -path './.git/*' | sed 's#^\./##' | sort)
  if ! "$@" "$repo" "${files[@]}" >"$work/listing-$lang" 2>"$work/listing-$lang.log"; then
    echo "$lang: failed: the reference listing stopped:"
    sed 's/^/  /' "$work/listing-$lang.log" | tail -3
    return 0
  fi
  if ! python3 "$here/bench/defs_refs.py" --lang "$lang" "$work/listing-$lang" "$work/dump-$lang" \
    "${verbose[@]+"${verbose[@]}"}" >"$work/figures-$lang" 2>"$work/defs-$lang.log"; then
    echo "$lang: failed: the comparison stopped:"
    sed 's/^/  /' "$work/defs-$lang.log" | tail -3
    return 0
  fi
  [ -n "${QUORVEL_LANG_REFS_VERBOSE:-}" ] && cat "$work/listing-$lang.log" "$work/defs-$lang.log" >&2
  awk -v label="$label" -v callers="$callers" '
    # <lang> definitions <found> <total>, then kind <kind> <found> <total>
    $2 == "definitions" { lang = $1; found = $3; defs = $4 }
    $1 == "kind" { kinds = kinds (kinds ? ", " : "") sprintf("%s %d of %d", $2, $3, $4) }
    END { printf "%s%s: definitions found %.3f of %d (goal >= 0.90; %s); callers: not measured: %s\n",
            lang, label, defs ? found / defs : 0, defs, kinds, callers }' "$work/figures-$lang"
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

# PHP: intelephense, which node runs; it indexes the workspace itself.
php_corpus=$(corpus_of php)
php_server=$(corpus_of intelephense)
if [ -z "$php_corpus" ] || [ -z "$php_server" ]; then
  echo "php: callers against intelephense: not measured: intelephense or the PHP corpus could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v node >/dev/null 2>&1; then
  echo "php: callers against intelephense: not measured: no node to run it"
else
  label=" (intelephense $(awk -F'"' '$2 == "version" {print $4; exit}' "$php_server/package.json"))"
  measure php "$label" "$php_corpus" "$sample" node "$php_server/lib/intelephense.js" --stdio
fi

# Java: javac's own parser, by the source launcher.
java_corpus=$(corpus_of java)
java_callers="no Java language server is packaged by Debian bookworm or npm (jdtls comes from Eclipse's own downloads)"
if [ -z "$java_corpus" ]; then
  echo "java: definitions against javac: not measured: the Java corpus could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v java >/dev/null 2>&1 || ! command -v javac >/dev/null 2>&1; then
  echo "java: definitions against javac: not measured: no JDK (scripts/install-deps.sh --bench installs it); callers: $java_callers"
else
  label=" (javac $(javac -version 2>&1 | awk '{print $2}')'s parser)"
  measure_definitions java "$label" "$java_corpus" "$java_callers" java "$here/bench/JavaDefinitions.java"
fi

# C#: Mono's compiler's parser, as its Mono.CSharp library gives it.
csharp_corpus=$(corpus_of csharp)
csharp_callers="csharp-ls and OmniSharp come from NuGet and .NET, which neither Debian nor npm provide"
if [ -z "$csharp_corpus" ]; then
  echo "csharp: definitions against mcs: not measured: the C# corpus could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v mcs >/dev/null 2>&1 || ! command -v mono >/dev/null 2>&1; then
  echo "csharp: definitions against mcs: not measured: no mcs or mono (scripts/install-deps.sh --bench installs them); callers: $csharp_callers"
elif ! mcs -r:Mono.CSharp.dll -out:"$work/CSharpDefinitions.exe" "$here/bench/CSharpDefinitions.cs" >"$work/mcs.log" 2>&1; then
  echo "csharp: definitions against mcs: not measured: bench/CSharpDefinitions.cs does not build against Mono.CSharp.dll:"
  sed 's/^/  /' "$work/mcs.log" | tail -3
else
  label=" (mcs $(mcs --version | awk '{print $NF}')'s parser)"
  measure_definitions csharp "$label" "$csharp_corpus" "$csharp_callers" mono "$work/CSharpDefinitions.exe"
fi

# Ruby: its own parser, Ripper.
ruby_corpus=$(corpus_of ruby)
ruby_callers="ruby-lsp and solargraph come from RubyGems, which neither Debian bookworm nor npm provide"
if [ -z "$ruby_corpus" ]; then
  echo "ruby: definitions against Ripper: not measured: the Ruby corpus could not be fetched:"
  sed 's/^/  /' "$work/fetch.log" | tail -3
elif ! command -v ruby >/dev/null 2>&1; then
  echo "ruby: definitions against Ripper: not measured: no ruby (scripts/install-deps.sh --bench installs it); callers: $ruby_callers"
else
  label=" (Ripper of ruby $(ruby -e 'print RUBY_VERSION'))"
  measure_definitions ruby "$label" "$ruby_corpus" "$ruby_callers" ruby "$here/bench/ruby_definitions.rb"
fi
