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
