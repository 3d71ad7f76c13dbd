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
import os
import socketserver
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_server  # noqa: E402

LIFETIME_SECONDS = 120
STALL_SECONDS = 60

out_dir, mode = sys.argv[1], sys.argv[2]


def record(entry):
    local_server.record(out_dir, entry)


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


local_server.run(out_dir, Handler, LIFETIME_SECONDS)
