#!/usr/bin/env python3
"""A scripted HTTP(S) server for tests of the topology and schema fetches.

usage: topology_server.py DIR [CERT KEY]

Listens on 127.0.0.1 (a free port, written to DIR/port once ready); with a
certificate and key it speaks TLS. Appends one JSON line per request to
DIR/requests.jsonl: {"request_line": ..., "headers": [[name, value], ...]}.
Each request is answered from DIR/routes.json, read afresh every time, an
object keyed by request path (without the query):
  {"status": 200,                 # default 200
   "content_type": "...",         # null or absent: no Content-Type header
   "body": "...",                 # the body text, or
   "body_size": N,                # a JSON object of exactly N bytes
   "headers": {"Name": "value"},  # further response headers
   "stall": "before_headers" | "after_headers",   # then never finishes
   "drip": "all" | "body", "drip_ms": N,          # one byte every N ms
   "hold": "NAME"}                # no answer until DIR/NAME exists
A path without a route gets 404. Exits when its standard input closes, and
after 300 seconds at the latest.
"""
import json
import os
import socketserver
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import local_server  # noqa: E402

LIFETIME_SECONDS = 300
STALL_SECONDS = 120

out_dir = sys.argv[1]
tls = sys.argv[2:4] if len(sys.argv) >= 4 else None
def sized_body(n):
    head, tail = b'{"workloads":[],"pad":"', b'"}'
    return head + b"x" * (n - len(head) - len(tail)) + tail


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        head = data.partition(b"\r\n\r\n")[0].decode("utf-8", "replace").split("\r\n")
        local_server.record(out_dir, {"request_line": head[0], "headers": [line.split(": ", 1) for line in head[1:]]})
        path = head[0].split(" ")[1].split("?")[0].split("#")[0]
        try:
            with open(os.path.join(out_dir, "routes.json"), encoding="utf-8") as f:
                routes = json.load(f)
        except OSError:
            routes = {}
        route = routes.get(path, {"status": 404, "body": ""})
        if "hold" in route:
            release = os.path.join(out_dir, route["hold"])
            deadline = time.monotonic() + STALL_SECONDS
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.01)
        if route.get("stall") == "before_headers":
            time.sleep(STALL_SECONDS)
            return
        body = sized_body(route["body_size"]) if "body_size" in route else route.get("body", "").encode()
        status = route.get("status", 200)
        lines = ["HTTP/1.1 %d Status" % status]
        if route.get("content_type") is not None:
            lines.append("Content-Type: " + route["content_type"])
        for name, value in route.get("headers", {}).items():
            lines.append(name + ": " + value)
        lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        try:
            head = ("\r\n".join(lines) + "\r\n\r\n").encode()
            if "drip" in route:
                # Steadily, so that no wait for progress ever runs out.
                at_once = len(head) if route["drip"] == "body" else 0
                sock.sendall(head[:at_once])
                for byte in (head + body)[at_once:]:
                    time.sleep(route.get("drip_ms", 100) / 1000)
                    sock.sendall(bytes([byte]))
                return
            if route.get("stall") == "after_headers":
                # In one piece: the status always arrives with the first bytes.
                sock.sendall(head + body[: len(body) // 2])
                time.sleep(STALL_SECONDS)
                return
            sock.sendall(head + body)
        except OSError:
            pass


class Server(local_server.Server):
    def get_request(self):
        sock, addr = super().get_request()
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls[0], tls[1])
            sock = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


local_server.run(out_dir, Handler, LIFETIME_SECONDS, Server)
