#!/usr/bin/env bash
# JavaScript and TypeScript in the reference layer against
# typescript-language-server (with typescript), on code published on npm at
# pinned versions (scripts/fetch-js-bench.sh): express's JavaScript, mobx's
# and rxjs's TypeScript sources, in one repository (none of the three
# publishes its tests on npm: the tests found say so until a corpus has
# some). Prints, per language, the definitions found, the callers' precision
# and recall and the tests found (bench/js_refs.py says how they are
# counted), and the build of that tree against
# tree-sitter's own parse of its files, each figure beside its goal.
#
# The build is the whole command as a user runs it (`build --rebuild`:
# the process, git, the graph, kg.json, the reference layer, each file
# written). The reference is tree-sitter parsing the same files on the same
# worker pool, the trees dropped at once (bench/tree_parse_bench.cpp); also
# printed: that parse in one thread, the facts alone (read, parse and walk on
# the pool), what a build of a one-file tree costs (nothing of these
# languages in it), and the build after one file of the tree changed.
#
# That tree is small: what any build costs at all is more than its parse.
# The same figures are printed for a larger tree too: date-fns whole as npm
# publishes it, some five thousand JavaScript and TypeScript files (its
# functions and locales, each as an ES module, a CommonJS module and their
# declarations, and its bundles).
set -euo pipefail
build=${QUORVEL_BUILD:?run through bench/run.sh}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/quorvel-code
. "$here/bench/bench_env.sh"

third=$("$here/scripts/fetch-js-bench.sh")
if [ -z "$third" ] || [ ! -d "$third/corpora" ]; then
  echo "js_refs: skipped: the language server and the corpora could not be fetched"
  exit 0
fi
if ! command -v node >/dev/null 2>&1; then
  echo "js_refs: skipped: no node to run the language server"
  exit 0
fi

repo=$work/js
mkdir -p "$repo/express" "$repo/mobx" "$repo/rxjs"
cp -r "$third/corpora/express/lib" "$third/corpora/express/index.js" "$repo/express/"
cp -r "$third/corpora/mobx/src" "$repo/mobx/"
cp -r "$third/corpora/rxjs/src" "$repo/rxjs/"
# Each package as its own project of the language server.
cat >"$repo/express/jsconfig.json" <<'JSON'
{"compilerOptions": {"allowJs": true, "checkJs": false, "module": "commonjs", "target": "es2020"}, "include": ["**/*.js"]}
JSON
for p in mobx rxjs; do
  cat >"$repo/$p/tsconfig.json" <<'JSON'
{"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": false, "experimentalDecorators": true,
 "lib": ["es2020", "dom"], "skipLibCheck": true, "noEmit": true}, "include": ["src"]}
JSON
done
git -C "$repo" -c init.defaultBranch=main init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m corpus

# A one-file tree: what any build costs.
tiny=$work/tiny
mkdir -p "$tiny"
echo 'function one() { return 1; }' >"$tiny/one.js"
git -C "$tiny" -c init.defaultBranch=main init -q
git -C "$tiny" add -A
git -C "$tiny" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m one

# Builds a tree ($1, into $2, with the options after) and sets seconds to
# the time it took.
timed_build() {
  local start end
  start=$(date +%s.%N)
  if ! QUORVEL_SKIP_DAEMON_WARM=1 QUORVEL_PROFILE=1 "$bin" build --repo-path "$1" --out-dir "$2" "${@:3}" >"$work/build.log" 2>&1; then
    echo "js_refs: skipped: the build failed:"
    sed 's/^/  /' "$work/build.log" | tail -3
    exit 0
  fi
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}')
  # The time its profile gives the facts of the other languages.
  facts_phase=$(sed -n 's/.*code facts of the other languages done (\([0-9.]*\)s.*/\1/p' "$work/build.log")
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
# The builds of a tree ($1, into $2) and of the one-file tree, full each
# time, one after the other (the machine's load falls on both): sets
# build_seconds and tiny_seconds to the medians of five; then writes
# tree-sitter's figures of the tree to $3.
build_and_parse() {
  local times=() tiny_times=()
  for _ in 1 2 3 4 5; do
    timed_build "$1" "$2" --rebuild
    times+=("$seconds")
    full_facts_phase=$facts_phase
    timed_build "$tiny" "$work/tiny-out" --rebuild
    tiny_times+=("$seconds")
  done
  build_seconds=$(median "${times[@]}")
  tiny_seconds=$(median "${tiny_times[@]}")
  "$build/tree_parse_bench" "$1" --runs 5 >"$3"
}
# Prints the build of a tree against tree-sitter's parse of its files ($1,
# tree_parse_bench's figures; $2 names the tree).
print_build_against_parse() {
  awk -v b="$build_seconds" -v t="$tiny_seconds" -v name="$2" \
    -v p="$(field parse_seconds "$1")" -v p1="$(field parse_one_thread_seconds "$1")" \
    -v f="$(field facts_seconds "$1")" -v n="$(field files "$1")" 'BEGIN {
    printf "build of the %d-file tree%s %.3f s against tree-sitter'"'"'s parse of its files on the worker pool %.3f s: %.2fx (goal <= 1.5x)\n", n, name, b, p, p ? b / p : 0
    printf "  tree-sitter'"'"'s parse in one thread %.3f s: the build %.2fx of it\n", p1, p1 ? b / p1 : 0
    printf "  the facts alone (read, parse and walk on the pool) %.3f s: %.2fx of the parse\n", f, p ? f / p : 0
    printf "  the build of a one-file tree (what any build costs) %.3f s; the rest %.3f s: %.2fx of the parse\n", t, b - t, p ? (b - t) / p : 0
  }'
}
build_and_parse "$repo" "$work/out" "$work/parse"

# One file changed in the working tree, then the build that follows; the
# file is put back and the tree built again.
changed=$repo/express/lib/utils.js
cp "$changed" "$work/changed.keep"
printf '\nfunction benchAdded() { return 1; }\n' >>"$changed"
timed_build "$repo" "$work/out"
change_seconds=$seconds
change_facts_phase=$facts_phase
change_mode=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["mode"])' "$work/out/meta.json")
cp "$work/changed.keep" "$changed"
timed_build "$repo" "$work/out" --rebuild

"$build/refs_dump" "$work/out" >"$work/dump"
python3 "$here/bench/js_refs.py" "$repo" "$work/dump" "$(command -v node)" \
  "$third/node_modules/typescript-language-server" "$third/node_modules/typescript" \
  --sample "${QUORVEL_JS_REFS_SAMPLE:-300}" >"$work/figures"

awk '{
  # <lang> definitions <found> <total> callers <sites found> <sites> <confirmed> <wrong> <unknown> guesses <n> tests <found> <total>
  lang = $1; found = $3; defs = $4; hit = $6; ref = $7; confirmed = $8; wrong = $9; unknown = $10; guesses = $12
  tfound = $14; tests = $15
  judged = confirmed + wrong
  if (tests) t = sprintf("tests found %.3f of %d (goal >= 0.90)", tfound / tests, tests)
  else t = "tests found: none to find (the corpus publishes no tests in this language)"
  printf "%s: definitions found %.3f of %d (goal >= 0.95); callers precision %.3f of %d (goal >= 0.90), recall %.3f of %d (goal >= 0.80); %s; %d callers the server does not resolve, %d guesses apart\n",
    lang, defs ? found / defs : 0, defs, judged ? confirmed / judged : 0, judged, ref ? hit / ref : 0, ref, t, unknown, guesses
}' "$work/figures"
print_build_against_parse "$work/parse" ""
awk -v c="$change_seconds" -v mode="$change_mode" -v cf="$change_facts_phase" -v ff="$full_facts_phase" 'BEGIN {
  printf "  one file changed: the build %.3f s, its graph %s, its facts read in %.2f s (%.2f s in a full build) (goal: incremental)\n", c, mode, cf, ff
}'

# The larger tree: the package whole, as published.
if [ -d "$third/corpora/date-fns" ]; then
  big=$work/big
  cp -r "$third/corpora/date-fns" "$big"
  git -C "$big" -c init.defaultBranch=main init -q
  git -C "$big" add -A
  git -C "$big" -c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false commit -q -m corpus
  build_and_parse "$big" "$work/big-out" "$work/big-parse"
  print_build_against_parse "$work/big-parse" " (date-fns as published)"
else
  echo "build of the larger tree: skipped: date-fns was not fetched"
fi
