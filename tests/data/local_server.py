"""What the local test servers share: a threaded TCP server on 127.0.0.1
whose port is written to DIR/port once it listens, a JSON-lines log, and a
life that ends when standard input closes (or after a time limit)."""
import json
import os
import socketserver
import sys
import threading

_log_lock = threading.Lock()


def record(out_dir, entry, name="requests.jsonl"):
    with _log_lock:
        with open(os.path.join(out_dir, name), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def run(out_dir, handler, lifetime_seconds, server_class=Server):
    server = server_class(("127.0.0.1", 0), handler)
    port_file = os.path.join(out_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Timer(lifetime_seconds, lambda: os._exit(0))
    stop.daemon = True
    stop.start()
    sys.stdin.buffer.read()  # returns when the test closes the pipe
    os._exit(0)
