# Sourced by benchmarks that run whole processes as a user would: a private
# scratch directory ($work, removed on exit, HOME and the cache inside it) and
# a listener on the daemon socket, as when the daemon runs, so the start-up
# warm-up finds one.
work=$(mktemp -d /tmp/qbench.XXXXXX)
listener=""
bench_cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap bench_cleanup EXIT
export HOME=$work/home QUORVEL_CACHE_DIR=$work/cache
mkdir -p "$HOME" "$QUORVEL_CACHE_DIR"

start_socket_listener() {
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(128)
while True:
    s.accept()[0].close()
' "$QUORVEL_CACHE_DIR/wm.sock" &
  listener=$!
  for _ in $(seq 100); do [ -S "$QUORVEL_CACHE_DIR/wm.sock" ] && break; sleep 0.05; done
}

# Indexes the corpus ($corpus, with $bin) and makes $work/tree, a worktree of
# it with a 10-file diff (a function added to each), for the queries of
# changes; the corpus itself stays clean. Says "<name>: skipped: …" and
# exits 0 when the corpus cannot be indexed.
index_corpus_with_a_diff() {
  if ! QUORVEL_SKIP_DAEMON_WARM=1 "$bin" build --repo-path "$corpus" --out-dir "$corpus/.git/quorvel-code" \
    >"$work/build.log" 2>&1; then
    echo "$1: skipped: could not index $corpus"
    exit 0
  fi
  # The worktree reads the main repository's index until it has its own.
  git -C "$corpus" worktree add -q --detach "$work/tree" HEAD
  cleanup_tree() { git -C "$corpus" worktree remove --force "$work/tree" 2>/dev/null || true; bench_cleanup; }
  trap cleanup_tree EXIT
  local n=0 f
  for f in json/decoder.py json/encoder.py email/utils.py email/parser.py csv.py shlex.py textwrap.py \
    string.py fnmatch.py glob.py; do
    printf '\n\ndef bench_added_%d():\n    return %d\n' "$n" "$n" >>"$work/tree/$f"
    n=$((n + 1))
  done
}
