#!/usr/bin/env python3
"""Compares the reference layer's JavaScript and TypeScript definitions and
callers with typescript-language-server's, driven over LSP on stdio.

Definitions: every function, method, constructor, class, interface and enum
the server lists (textDocument/documentSymbol) is found when the layer has a
symbol of that name in that file starting on one of the lines between the
definition's start and its name (for a constructor, its class's name; for a
named function expression, whatever property the layer names it by).
Callers: for a sample of the definitions both know (functions, methods,
classes), the server's references (textDocument/references) that are call
sites (the name followed by `(`, or after `new`), each mapped to the
innermost symbol of the layer holding its line (or the one around it, when
that symbol starts on the very line), are compared with the layer's callers
as (caller, line) pairs. The layer's callers of a method are its own and, as
the query tools reach them, the dispatched calls of the methods it
overrides; its guesses are counted apart.

Tests found: of the server's callers that are in a test (a test file by its
name or folder, inside the callback of it(), test() or specify()), those the
layer lists and marks as tests.

Usage: js_refs.py <repo> <layer dump> <node> <typescript-language-server dir>
                  <typescript dir> [--sample N] [--seed S] [--timeout SECONDS] [--verbose]
Prints one line per language: "<lang> definitions <found> <total> callers
<reference sites found> <reference sites> <callers confirmed> <callers
contradicted> <callers unknown to the server> guesses <n> tests <found> <total>".
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lsp_client import Lsp, Places, flatten, holders, match_sites, read_dump, stable_sample  # noqa: E402

CALLABLE = {5: "class", 6: "method", 12: "function"}
# Tests by the ecosystem's conventions: a test file, and in it the callback
# of it(), test() or specify() (the server names it "test('title') callback").
TEST_FILE = re.compile(r"(^|/)(__tests__|tests?|spec)/|\.(test|spec)\.[cm]?[jt]sx?$")
TEST_BLOCK = re.compile(r"^(it|test|specify)(\.\w+)*\(.*\) callback$")
DEFINITIONS = {5: "class", 6: "method", 9: "constructor", 10: "enum", 11: "interface", 12: "function"}


def language_of(path):
    return "javascript" if path.endswith((".js", ".mjs", ".cjs", ".jsx")) else "typescript"


def is_call_site(text_line, start, end):
    after = text_line[end:].lstrip()
    if after.startswith("?."):
        after = after[2:].lstrip()
    if after.startswith("<"):
        depth = 0
        for i, c in enumerate(after):
            depth += c == "<"
            depth -= c == ">"
            if depth == 0:
                after = after[i + 1:].lstrip()
                break
    if after.startswith("("):
        return True
    before = text_line[:start].rstrip()
    return before.endswith("new") and (len(before) == 3 or not (before[-4].isalnum() or before[-4] in "_$."))


def main():
    args = sys.argv[1:]
    opts = {"--sample": "200", "--seed": "7", "--timeout": "120"}
    verbose = "--verbose" in args
    args = [a for a in args if a != "--verbose"]
    positional = []
    i = 0
    while i < len(args):
        if args[i] in opts:
            opts[args[i]] = args[i + 1]
            i += 2
        else:
            positional.append(args[i])
            i += 1
    repo, dump, node, tls, typescript = positional
    repo = os.path.abspath(repo)
    symbols, by_file, calls, guesses, overrides, tests = read_dump(dump)

    files = []
    for dirpath, dirnames, filenames in os.walk(repo):
        dirnames[:] = [d for d in dirnames if d not in (".git", "node_modules")]
        for name in filenames:
            if name.endswith((".js", ".ts", ".mjs", ".cjs", ".jsx", ".tsx")) and not name.endswith(".d.ts"):
                files.append(os.path.relpath(os.path.join(dirpath, name), repo))
    files.sort()
    texts = {}
    for path in files:
        with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()

    server = Lsp([node, os.path.join(tls, "lib", "cli.mjs"), "--stdio"], float(opts["--timeout"]))
    root_uri = "file://" + repo
    server.request("initialize", {
        "processId": os.getpid(), "rootUri": root_uri, "workspaceFolders": [{"uri": root_uri, "name": "corpus"}],
        "capabilities": {"textDocument": {"documentSymbol": {"hierarchicalDocumentSymbolSupport": True},
                                          "references": {}}},
        "initializationOptions": {"tsserver": {"path": os.path.join(typescript, "lib", "tsserver.js")},
                                  "maxTsServerMemory": 4096},
    })
    server.notify("initialized", {})
    for path in files:
        server.notify("textDocument/didOpen", {"textDocument": {
            "uri": root_uri + "/" + path, "languageId": language_of(path), "version": 1, "text": texts[path]}})

    lines_of = {path: texts[path].split("\n") for path in files}
    stats = {}
    candidates = {}
    server_symbols = {}  # path -> [(container, symbol)]
    for path in files:
        lang = language_of(path)
        st = stats.setdefault(lang, {"defs": 0, "found": 0, "common": 0, "matched": 0, "wrong": 0, "unknown": 0,
                                     "ref": 0, "guesses": 0, "tests": 0, "tests_found": 0})
        listed = server.request("textDocument/documentSymbol", {"textDocument": {"uri": root_uri + "/" + path}})
        flat = []
        flatten(listed, flat, ())
        server_symbols[path] = flat
        # A function's overloads, a getter and its setter are one definition:
        # found when one of its declarations is.
        groups = {}
        for container, s in flat:
            kind = s.get("kind")
            name = s.get("name", "")
            if kind not in DEFINITIONS or not name or any(c in name for c in " ()<>'\"[]`"):
                continue
            groups.setdefault((container, name, min(kind, 6) if kind in (6, 12) else kind), []).append(s)
        for (container, name, _), decls in groups.items():
            st["defs"] += 1
            match = None
            # The layer's name for it: its own; a constructor's, its class's
            # (`function Layer() {}` with a prototype is a class to the
            # server); a function expression's, the property it is assigned
            # to (`res.type = function contentType() {}` is res.type).
            names = {name}
            if decls[0]["kind"] == 9 and container:
                names.add(container[-1])
            for s in decls:
                first = s["range"]["start"]["line"] + 1
                name_line = s["selectionRange"]["start"]["line"] + 1
                text = lines_of[path][name_line - 1] if name_line - 1 < len(lines_of[path]) else ""
                expression = re.search(r"=\s*function\s*\*?\s*" + re.escape(name) + r"\s*\(", text) is not None
                for idx in by_file.get(path, []):
                    _, start, _, skind, _, sname = symbols[idx]
                    if skind != "file" and (sname in names or expression) and first <= start <= name_line:
                        match = (idx, s)
                        break
                if match:
                    break
            if match is None:
                if verbose:
                    s = decls[0]
                    print("missing definition %s:%d %s (%s)" % (path, s["selectionRange"]["start"]["line"] + 1, name,
                                                                DEFINITIONS[s["kind"]]), file=sys.stderr)
                continue
            st["found"] += 1
            if match[1]["kind"] in CALLABLE:
                candidates.setdefault(lang, []).append((path, match[1], match[0]))

    places = Places(server, root_uri, symbols, overrides)

    def in_test(path, line):
        """Whether the server places this line in a test: in a test file, inside
        the callback of it(), test() or specify()."""
        if not TEST_FILE.search(path):
            return False
        for _, s in server_symbols.get(path, []):
            r = s["range"]
            if TEST_BLOCK.match(s.get("name", "")) and r["start"]["line"] + 1 <= line <= r["end"]["line"] + 1:
                return True
        return False

    for lang, items in sorted(candidates.items()):
        st = stats[lang]
        sample = stable_sample(items, int(opts["--sample"]), opts["--seed"])
        for path, s, match in sample:
            name = symbols[match][5]
            pos = s["selectionRange"]["start"]
            refs = server.request("textDocument/references", {
                "textDocument": {"uri": root_uri + "/" + path}, "position": pos,
                "context": {"includeDeclaration": False}}) or []
            # The reference's callers: the call sites among the references
            # whose call the server sends to the definition (or to one it
            # overrides), each with the symbols of the layer that may hold it.
            reference = []
            for r in refs:
                uri = r.get("uri", "")
                if not uri.startswith(root_uri + "/"):
                    continue
                rpath = uri[len(root_uri) + 1:]
                if rpath not in texts:
                    continue
                line = r["range"]["start"]["line"]
                text_lines = lines_of[rpath]
                if line >= len(text_lines):
                    continue
                if not is_call_site(text_lines[line], r["range"]["start"]["character"], r["range"]["end"]["character"]):
                    continue
                if not places.reach(match, places.of(rpath, line + 1, r["range"]["start"]["character"])):
                    continue
                site = frozenset((c, line + 1) for c in holders(symbols, by_file, rpath, line + 1))
                if site and site not in reference:
                    reference.append(site)
            ours = calls.get(match, set())
            found, matched = match_sites(reference, ours)
            # The layer's other callers, judged by where the server sends
            # the call on that line: confirmed, contradicted, or unknown to it.
            judged = {"confirmed": 0, "wrong": 0, "unknown": 0}
            for caller, line in sorted(ours - matched):
                cpath = symbols[caller][0]
                text = lines_of.get(cpath, [])
                verdict = "unknown"
                if line - 1 < len(text):
                    verdict = places.judge(match, cpath, line, text[line - 1], name, r"<[^()]*>", new_too=True)
                judged[verdict] += 1
                if verbose and verdict != "confirmed":
                    print("%-7s %s <- %s@%d" % (verdict, symbols[match][4], symbols[caller][4], line), file=sys.stderr)
            st["common"] += found
            st["matched"] += len(matched) + judged["confirmed"]
            st["wrong"] += judged["wrong"]
            st["unknown"] += judged["unknown"]
            st["ref"] += len(reference)
            st["guesses"] += len(guesses.get(match, set()))
            # Tests found: the reference's callers in a test that the layer
            # lists as callers and marks as tests.
            for site in reference:
                caller, line = min(site)
                if not in_test(symbols[caller][0], line):
                    continue
                st["tests"] += 1
                if any(c in tests for c, _ in site & ours):
                    st["tests_found"] += 1
                elif verbose:
                    print("test not found %s <- %s@%d" % (symbols[match][4], symbols[caller][4], line),
                          file=sys.stderr)
            if verbose:
                for site in reference:
                    if not site & ours:
                        caller, line = min(site)
                        print("missed  %s <- %s@%d" % (symbols[match][4], symbols[caller][4], line), file=sys.stderr)
    server.close()
    for lang, st in sorted(stats.items()):
        print("%s definitions %d %d callers %d %d %d %d %d guesses %d tests %d %d" % (
            lang, st["found"], st["defs"], st["common"], st["ref"], st["matched"], st["wrong"], st["unknown"],
            st["guesses"], st["tests_found"], st["tests"]))


if __name__ == "__main__":
    main()
