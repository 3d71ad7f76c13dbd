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

# The builds of the tree and of the one-file tree, full each time, one
# after the other (the machine's load falls on both); the median of five.
times=()
tiny_times=()
for _ in 1 2 3 4 5; do
  timed_build "$repo" "$work/out" --rebuild
  times+=("$seconds")
  full_facts_phase=$facts_phase
  timed_build "$tiny" "$work/tiny-out" --rebuild
  tiny_times+=("$seconds")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
build_seconds=$(median "${times[@]}")
tiny_seconds=$(median "${tiny_times[@]}")
"$build/tree_parse_bench" "$repo" --runs 5 >"$work/parse"
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
parse_seconds=$(field parse_seconds "$work/parse")
parse_one_seconds=$(field parse_one_thread_seconds "$work/parse")
facts_seconds=$(field facts_seconds "$work/parse")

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
awk -v b="$build_seconds" -v p="$parse_seconds" -v p1="$parse_one_seconds" -v f="$facts_seconds" \
  -v t="$tiny_seconds" -v c="$change_seconds" -v mode="$change_mode" -v n="$(field files "$work/parse")" \
  -v cf="$change_facts_phase" -v ff="$full_facts_phase" 'BEGIN {
  printf "build of the %d-file tree %.3f s against tree-sitter'"'"'s parse of its files on the worker pool %.3f s: %.2fx (goal <= 1.5x)\n", n, b, p, p ? b / p : 0
  printf "  tree-sitter'"'"'s parse in one thread %.3f s: the build %.2fx of it\n", p1, p1 ? b / p1 : 0
  printf "  the facts alone (read, parse and walk on the pool) %.3f s: %.2fx of the parse\n", f, p ? f / p : 0
  printf "  the build of a one-file tree (what any build costs) %.3f s; the rest %.3f s: %.2fx of the parse\n", t, b - t, p ? (b - t) / p : 0
  printf "  one file changed: the build %.3f s, its graph %s, its facts read in %.2f s (%.2f s in a full build) (goal: incremental)\n", c, mode, cf, ff
}'
