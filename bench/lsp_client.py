"""What the benchmarks that compare the reference layer with a language's
own server share: the server, driven over LSP on stdio with one deadline
per request; the layer, as bench/refs_dump.cpp prints it; and which of the
layer's symbols hold a line.
"""
import hashlib
import json
import os
import re
import select
import subprocess
import time


class Lsp:
    """A language server on stdio: requests with one deadline each."""

    def __init__(self, argv, timeout, cwd=None, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd, env=env,
                                     stderr=None if os.environ.get("LSP_SERVER_LOG") else subprocess.DEVNULL)
        self.timeout = timeout
        self.next_id = 0
        self.buffer = b""
        # The server's notifications, by method, as they came (the last 1000).
        self.notifications = []

    def send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def read_message(self, deadline):
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in self.buffer[:head_end].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(self.buffer) >= head_end + 4 + length:
                    body = self.buffer[head_end + 4:head_end + 4 + length]
                    self.buffer = self.buffer[head_end + 4 + length:]
                    return json.loads(body)
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("language server: no reply in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                raise EOFError("language server ended")
            self.buffer += chunk

    def answer(self, m):
        """Answers a request of the server's: configuration gets nothing, the rest null."""
        result = None
        if m["method"] == "workspace/configuration":
            result = [None] * len(m.get("params", {}).get("items", []))
        self.send({"jsonrpc": "2.0", "id": m["id"], "result": result})

    def wait_for(self, method):
        """Reads on, answering the server's requests, until it sends a
        notification of this method (intelephense's indexingEnded), within
        one deadline."""
        if any(m["method"] == method for m in self.notifications):
            return
        deadline = time.monotonic() + self.timeout
        while True:
            m = self.read_message(deadline)
            if "method" in m and "id" in m:
                self.answer(m)
            elif "method" in m:
                self.notifications = self.notifications[-999:] + [m]
                if m["method"] == method:
                    return

    def request(self, method, params):
        self.next_id += 1
        my_id = self.next_id
        self.send({"jsonrpc": "2.0", "id": my_id, "method": method, "params": params})
        deadline = time.monotonic() + self.timeout
        while True:
            m = self.read_message(deadline)
            if "method" in m and "id" in m:
                self.answer(m)
                continue
            if "method" in m:
                self.notifications = self.notifications[-999:] + [m]
                continue
            if m.get("id") == my_id:
                if "error" in m:
                    return None
                return m.get("result")

    def close(self):
        try:
            self.request("shutdown", None)
            self.notify("exit", None)
        except (TimeoutError, EOFError, BrokenPipeError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def read_dump(path):
    """The layer as refs_dump prints it: symbols (index -> (file, start, end,
    kind, id, name)), each file's symbols, the callers of each symbol as
    (caller, line) pairs (its own and, for a method, the dispatched calls of
    the methods it overrides, as the query tools reach them), its guessed
    callers apart, what each method overrides, and each test's id."""
    symbols = {}
    by_file = {}
    calls = {}
    guesses = {}
    overrides = {}
    dispatched = {}
    tests = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "S":
                index, file, start, end, kind, sid = int(parts[1]), parts[2], int(parts[3]), int(parts[4]), parts[5], parts[6]
                qualified = sid.split(":", 1)[1] if ":" in sid else ""
                name = qualified.rsplit(".", 1)[-1]
                symbols[index] = (file, start, end, kind, sid, name)
                by_file.setdefault(file, []).append(index)
                if len(parts) > 7 and parts[7]:
                    tests[index] = parts[7]
            elif parts[0] == "E":
                frm, to, line_no, certainty = int(parts[1]), int(parts[2]), int(parts[3]), parts[4]
                target = guesses if certainty == "guess" else calls
                target.setdefault(to, set()).add((frm, line_no))
                if certainty != "guess" and parts[5] == "1":
                    dispatched.setdefault(to, set()).add((frm, line_no))
            elif parts[0] == "O":
                overrides.setdefault(int(parts[1]), set()).add(int(parts[2]))
    reached = {}
    for method in set(overrides):
        seen = set()
        todo = list(overrides[method])
        while todo:
            base = todo.pop()
            if base in seen:
                continue
            seen.add(base)
            reached.setdefault(method, set()).update(dispatched.get(base, set()))
            todo.extend(overrides.get(base, ()))
    for method, more in reached.items():
        calls.setdefault(method, set()).update(more)
    return symbols, by_file, calls, guesses, overrides, tests


def bases_of(overrides, method):
    """The methods a method overrides, and theirs in turn."""
    seen = set()
    todo = list(overrides.get(method, ()))
    while todo:
        b = todo.pop()
        if b not in seen:
            seen.add(b)
            todo.extend(overrides.get(b, ()))
    return seen


def holders(symbols, by_file, path, line):
    """The symbols that may hold a call on this line: the innermost holding
    the line, and, when it starts on that very line (`f(function g() {`), the
    one around it too."""
    chain = []
    for s in by_file.get(path, []):
        _, start, end, kind, _, _ = symbols[s]
        if kind == "file" or start <= line <= end:
            chain.append(s)
    chain.sort(key=lambda s: (symbols[s][3] != "file", -(symbols[s][2] - symbols[s][1])))
    if not chain:
        return []
    out = [chain[-1]]
    if len(chain) > 1 and symbols[chain[-1]][1] == line:
        out.append(chain[-2])
    return out


def definition_of(symbols, by_file, path, name, first, name_line, last):
    """The layer's symbol for a definition the reference lists (its name, its
    first line, its name's line and its last line): a symbol of that name in
    that file starting between the first line and the name's, or holding the
    whole definition (one name defined twice in a file, in each branch of an
    `#if`, is one symbol of the layer, from the first to the last); None when
    the layer has none."""
    for idx in by_file.get(path, []):
        _, start, end, kind, _, sname = symbols[idx]
        if kind != "file" and sname == name and (first <= start <= name_line or start <= first <= last <= end):
            return idx
    return None


def flatten(listed, out, container):
    """A server's documentSymbol answer as (container names, symbol) pairs."""
    for s in listed or []:
        out.append((container, s))
        flatten(s.get("children"), out, container + (s.get("name", ""),))


def stable_sample(items, n, seed):
    """At most n of the (path, server symbol, ...) items, chosen by a hash of
    each one's place: the same definition stays in or out of the sample
    whatever else is added to the list, so a figure moves only when answers
    do."""
    if len(items) <= n:
        return items

    def key(item):
        path, s = item[0], item[1]
        place = f"{seed}\0{path}\0{s.get('name', '')}\0{s['selectionRange']['start']['line']}"
        return hashlib.sha1(place.encode()).hexdigest()
    return sorted(items, key=key)[:n]


def parse_args(argv, opts, flags=()):
    """Positional arguments, and the options of opts (their defaults) and
    flags (present or not) as given."""
    opts = dict(opts)
    on = {f: False for f in flags}
    positional = []
    i = 0
    while i < len(argv):
        if argv[i] in opts and i + 1 < len(argv):
            opts[argv[i]] = argv[i + 1]
            i += 2
        elif argv[i] in on:
            on[argv[i]] = True
            i += 1
        else:
            positional.append(argv[i])
            i += 1
    return positional, opts, on


class Places:
    """Where the server says a name at a place is defined, asked once per
    place, and whether a call sent there may run a symbol of the layer: it
    goes to the symbol itself, or to a method the symbol overrides."""

    def __init__(self, server, root_uri, symbols, overrides):
        self.server = server
        self.root_uri = root_uri
        self.symbols = symbols
        self.overrides = overrides
        self.cache = {}

    def of(self, path, line, character):
        """(path, line) pairs, the line 1-based as the character is 0-based."""
        key = (path, line, character)
        if key not in self.cache:
            found = self.server.request("textDocument/definition", {
                "textDocument": {"uri": self.root_uri + "/" + path},
                "position": {"line": line - 1, "character": character}}) or []
            if isinstance(found, dict):
                found = [found]
            out = []
            for loc in found:
                uri = loc.get("uri") or loc.get("targetUri", "")
                # A link's name, or a location's last line: a location is
                # the name (gopls, clangd) or the whole declaration with
                # its doc comment above it (intelephense).
                rng = loc.get("targetSelectionRange") or loc.get("targetRange")
                at = rng["start"] if rng else (loc["range"]["end"] if "range" in loc else None)
                if uri.startswith(self.root_uri + "/") and at:
                    out.append((uri[len(self.root_uri) + 1:], at["line"] + 1))
            self.cache[key] = out
        return self.cache[key]

    def reach(self, target, places):
        for p, line in places:
            for s in [target] + sorted(bases_of(self.overrides, target)):
                f, start, end, _, _, _ = self.symbols[s]
                if f == p and start <= line <= end:
                    return True
        return False

    def judge(self, target, path, line, text, name, type_arguments, new_too=False):
        """A caller of the layer's that the server's references do not list,
        by where the server sends the call of `name` on that line (text):
        "confirmed", "wrong", or "unknown" to it. type_arguments: the pattern
        of what may stand between the name and its `(` (`<T>`, `[T]`)."""
        verdict = "unknown"
        for m in re.finditer(r"(?<![\w$])" + re.escape(name) + r"\s*(?:" + type_arguments + r")?\s*\(", text):
            places = self.of(path, line, m.start())
            if places:
                verdict = "confirmed" if self.reach(target, places) else "wrong"
            if verdict == "confirmed":
                return verdict
        if new_too and name[:1].isupper() and verdict == "unknown":
            m = re.search(r"new\s+" + re.escape(name) + r"\b", text)
            if m:
                places = self.of(path, line, m.end() - len(name))
                if places:
                    verdict = "confirmed" if self.reach(target, places) else "wrong"
        return verdict


def match_sites(reference, ours):
    """The reference's call sites (each a set of (caller, line) pairs that
    may hold it) that the layer's callers hold: how many, and the callers
    that matched."""
    matched = set()
    found = 0
    for site in reference:
        hit = site & ours
        if hit:
            found += 1
            matched |= hit
    return found, matched
