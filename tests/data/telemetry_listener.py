#!/usr/bin/env python3
"""A local HTTP listener for telemetry tests.

usage: telemetry_listener.py DIR MODE

Listens on 127.0.0.1 (a free port, written to DIR/port once ready) and
appends one JSON line per event to DIR/requests.jsonl:
  {"event": "request", "request_line": ..., "headers": [[name, value], ...], "body": ...}
  {"event": "closed"}  when a client of a stalled request hangs up
MODE: "ok" answers 200, "500" answers 500, "redirect" answers 307 to
/elsewhere, "stall" never answers and waits for the client to hang up.
Exits when its standard input closes, and after 120 seconds at the latest.
"""
import json
import os
import socket
import socketserver
import sys
import threading

LIFETIME_SECONDS = 120
STALL_SECONDS = 60

out_dir, mode = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def record(entry):
    with log_lock:
        with open(os.path.join(out_dir, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("utf-8", "replace").split("\r\n")
        headers = [line.split(": ", 1) for line in lines[1:]]
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        record({"event": "request", "request_line": lines[0], "headers": headers,
                "body": body.decode("utf-8", "replace")})
        if mode == "stall":
            sock.settimeout(STALL_SECONDS)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            record({"event": "closed"})
            return
        status = {"ok": "200 OK", "500": "500 Internal Server Error",
                  "redirect": "307 Temporary Redirect"}[mode]
        extra = "Location: /elsewhere\r\n" if mode == "redirect" else ""
        sock.sendall(("HTTP/1.1 " + status + "\r\n" + extra +
                      "Content-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n{}").encode())


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    port_file = os.path.join(out_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0))
    stop.daemon = True
    stop.start()
    sys.stdin.buffer.read()  # returns when the test closes the pipe
    os._exit(0)


main()
