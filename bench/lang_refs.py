#!/usr/bin/env python3
"""Compares the reference layer's definitions, callers and tests of one
language (go: gopls; c and cpp: clangd; php: intelephense) with its own
server's, driven over LSP on stdio, counted as bench/js_refs.py counts them
for JavaScript.

Definitions: each function, method, struct, interface, enum and named type
the server lists (textDocument/documentSymbol; in C only those with a body:
a prototype or `struct s;` declares) is found when the layer has a symbol
of that name in that file starting between the definition's first line
and its name's, or holding the whole definition (a name defined in each
branch of an `#if` is one symbol). Callers: for a sample of the functions and methods both
know, the server's references that are call sites (the name followed by
`(`) and that its definition at the site sends to the sampled one (or to
a method it implements), each mapped to the layer's innermost symbol
holding the line, are compared with the layer's callers as (caller, line)
pairs; a caller of the layer's that the server does not list is confirmed
or contradicted by the server's definition at that call, or unknown to it.
Tests found: of the server's call sites inside a test by the ecosystem's
convention (Go: `func TestXxx` of a `_test.go` file; C++: the body of
gtest's TEST, TEST_F or TEST_P), those whose caller the layer lists and
marks as a test.

Usage: lang_refs.py --lang go|c|cpp|php <repo> <layer dump> [--sample N] [--seed S]
                    [--timeout SECONDS] [--verbose] -- <server command...>
Prints "<lang> definitions <found> <total> callers <reference sites found>
<reference sites> <callers confirmed> <callers contradicted> <callers
unknown to the server> guesses <n> tests <found> <total>".
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lsp_client import Lsp, Places, definition_of, flatten, holders, match_sites, parse_args, read_dump, stable_sample  # noqa: E402

FUNCTION, METHOD = 12, 6
LANGUAGES = {
    "go": {
        "extensions": (".go",),
        "language_id": "go",
        # class: a named type that is not a struct or an interface (`type Kind int`)
        "definitions": {5: "type", 6: "method", 11: "interface", 12: "function", 23: "struct"},
        "needs_body": False,
    },
    "c": {
        "extensions": (".c", ".h"),
        "language_id": "c",
        # class: a struct or union, and a typedef of one
        "definitions": {5: "struct", 10: "enum", 12: "function", 23: "struct"},
        "needs_body": True,
    },
    "php": {
        "extensions": (".php",),
        "language_id": "php",
        # class: a class or a trait
        "definitions": {5: "class", 6: "method", 9: "constructor", 10: "enum", 11: "interface", 12: "function"},
        "needs_body": False,
        # intelephense keeps its index in folders of the client's choosing,
        # and reads the workspace's files itself: its references wait for that.
        "storage": True,
        "ready": "indexingEnded",
    },
    "cpp": {
        "extensions": (".cc", ".cpp", ".cxx", ".h", ".hpp", ".hh"),
        "language_id": "cpp",
        # class: a class, a struct or a union
        "definitions": {5: "class", 6: "method", 9: "constructor", 10: "enum", 12: "function", 23: "struct"},
        "needs_body": True,
    },
}
# gtest's test macros: clangd lists each as a symbol holding the test's body.
GTEST = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}


def plain_name(name):
    """gopls names a method "(*T).M", clangd one defined apart "T::M": its name is M."""
    name = name.rsplit(").", 1)[-1] if name.startswith("(") else name
    return name.rsplit("::", 1)[-1]


def is_test(lang, path, container, symbol):
    if lang == "go":
        return (path.endswith("_test.go") and not container and symbol.get("kind") == FUNCTION and
                re.match(r"Test($|[^a-z])", symbol.get("name", "")) is not None)
    return False


def is_call_site(text_line, end):
    after = text_line[end:].lstrip()
    if after.startswith("["):  # Go's explicit instantiation: f[int](x)
        depth = 0
        for i, c in enumerate(after):
            depth += c == "["
            depth -= c == "]"
            if depth == 0:
                after = after[i + 1:].lstrip()
                break
    return after.startswith("(")


def body_of(text_lines, rng):
    first, last = rng["start"]["line"], rng["end"]["line"]
    part = text_lines[first:last + 1]
    if part:
        part[-1] = part[-1][:rng["end"]["character"]]
        part[0] = part[0][rng["start"]["character"]:]
    return "\n".join(part)


def main():
    argv = sys.argv[1:]
    server_argv = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    positional, opts, flags = parse_args(
        argv, {"--lang": "", "--sample": "200", "--seed": "7", "--timeout": "120"}, ("--verbose",))
    verbose = flags["--verbose"]
    lang = opts["--lang"]
    if lang not in LANGUAGES or len(positional) != 2 or not server_argv:
        sys.exit("usage: lang_refs.py --lang go|c|cpp|php <repo> <layer dump> [options] -- <server command...>")
    conf = LANGUAGES[lang]
    repo, dump = os.path.abspath(positional[0]), positional[1]
    symbols, by_file, calls, guesses, overrides, tests = read_dump(dump)

    files = []
    for dirpath, dirnames, filenames in os.walk(repo):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if name.endswith(conf["extensions"]):
                files.append(os.path.relpath(os.path.join(dirpath, name), repo))
    files.sort()
    texts = {}
    for path in files:
        with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()
    lines_of = {path: texts[path].split("\n") for path in files}

    server = Lsp(server_argv, float(opts["--timeout"]), cwd=repo)
    root_uri = "file://" + repo
    storage = tempfile.TemporaryDirectory(prefix="lang-refs-") if conf.get("storage") else None
    init = {
        "processId": os.getpid(), "rootUri": root_uri, "workspaceFolders": [{"uri": root_uri, "name": "corpus"}],
        "capabilities": {"textDocument": {"documentSymbol": {"hierarchicalDocumentSymbolSupport": True},
                                          "references": {}, "definition": {}}},
    }
    if storage:
        init["initializationOptions"] = {"storagePath": os.path.join(storage.name, "workspace"),
                                         "globalStoragePath": os.path.join(storage.name, "global"), "clearCache": True}
    server.request("initialize", init)
    server.notify("initialized", {})
    if conf.get("ready"):
        server.wait_for(conf["ready"])
    for path in files:
        server.notify("textDocument/didOpen", {"textDocument": {
            "uri": root_uri + "/" + path, "languageId": conf["language_id"], "version": 1, "text": texts[path]}})
    st = {"defs": 0, "found": 0, "common": 0, "matched": 0, "wrong": 0, "unknown": 0, "ref": 0, "guesses": 0,
          "tests": 0, "tests_found": 0}
    candidates = []
    server_symbols = {}  # path -> [(container, symbol)]
    for path in files:
        listed = server.request("textDocument/documentSymbol", {"textDocument": {"uri": root_uri + "/" + path}})
        flat = []
        flatten(listed, flat, ())
        server_symbols[path] = flat
        for container, s in flat:
            kind = s.get("kind")
            name = plain_name(s.get("name", ""))
            if kind not in conf["definitions"] or not name or name == "_" or any(c in name for c in " ()<>'\"[]`*"):
                continue
            if conf["needs_body"] and "{" not in body_of(lines_of[path], s["range"]):
                continue
            at = s["selectionRange"]["start"]
            written = lines_of[path][at["line"]] if at["line"] < len(lines_of[path]) else ""
            if not written[at["character"]:].lstrip("~").startswith(name):
                continue  # made by a macro (gtest's TEST): not a definition of the code's own
            if written.lstrip().startswith(("*", "/*")):
                continue  # a doc comment's tag (PHP's `@method`): a member said to exist, not defined
            st["defs"] += 1
            first = s["range"]["start"]["line"] + 1
            name_line = s["selectionRange"]["start"]["line"] + 1
            last = s["range"]["end"]["line"] + 1
            match = definition_of(symbols, by_file, path, name, first, name_line, last)
            if match is None:
                if verbose:
                    print("missing definition %s:%d %s (%s)" % (path, name_line, name, conf["definitions"][kind]),
                          file=sys.stderr)
                continue
            st["found"] += 1
            if kind in (FUNCTION, METHOD):
                candidates.append((path, s, match))

    def server_holder(path, line):
        """The server's innermost function or method holding the line, with its container."""
        best = None
        for container, s in server_symbols.get(path, []):
            if s.get("kind") not in (FUNCTION, METHOD):
                continue
            r = s["range"]
            if r["start"]["line"] + 1 <= line <= r["end"]["line"] + 1:
                if best is None or r["start"]["line"] >= best[1]["range"]["start"]["line"]:
                    best = (container, s)
        return best

    def in_gtest(path, line):
        return any(s.get("name") in GTEST and s["range"]["start"]["line"] + 1 <= line <= s["range"]["end"]["line"] + 1
                   for _, s in server_symbols.get(path, []))

    places = Places(server, root_uri, symbols, overrides)

    sample = stable_sample(candidates, int(opts["--sample"]), opts["--seed"])
    for path, s, match in sample:
        name = symbols[match][5]
        refs = server.request("textDocument/references", {
            "textDocument": {"uri": root_uri + "/" + path}, "position": s["selectionRange"]["start"],
            "context": {"includeDeclaration": False}}) or []
        reference = []
        test_sites = []
        for r in refs:
            uri = r.get("uri", "")
            if not uri.startswith(root_uri + "/"):
                continue
            rpath = uri[len(root_uri) + 1:]
            if rpath not in texts:
                continue
            line = r["range"]["start"]["line"]
            text_lines = lines_of[rpath]
            if line >= len(text_lines) or not is_call_site(text_lines[line], r["range"]["end"]["character"]):
                continue
            if not places.reach(match, places.of(rpath, line + 1, r["range"]["start"]["character"])):
                continue
            site = frozenset((c, line + 1) for c in holders(symbols, by_file, rpath, line + 1))
            if not site or site in reference:
                continue
            reference.append(site)
            held = server_holder(rpath, line + 1)
            if (held and is_test(lang, rpath, held[0], held[1])) or (lang == "cpp" and in_gtest(rpath, line + 1)):
                test_sites.append(site)
        ours = calls.get(match, set())
        found, matched = match_sites(reference, ours)
        for site in reference:
            if verbose and not site & ours:
                caller, line = min(site)
                print("missed  %s <- %s@%d" % (symbols[match][4], symbols[caller][4], line), file=sys.stderr)
        for site in test_sites:
            st["tests"] += 1
            if any(c in tests for c, _ in site & ours):
                st["tests_found"] += 1
            elif verbose:
                caller, line = min(site)
                print("test not found %s <- %s@%d" % (symbols[match][4], symbols[caller][4], line), file=sys.stderr)
        judged = {"confirmed": 0, "wrong": 0, "unknown": 0}
        for caller, line in sorted(ours - matched):
            cpath = symbols[caller][0]
            text = lines_of.get(cpath, [])
            verdict = "unknown"
            if line - 1 < len(text):
                verdict = places.judge(match, cpath, line, text[line - 1], name, r"\[[^()]*\]|<[^()]*>")
            judged[verdict] += 1
            if verbose and verdict != "confirmed":
                print("%-7s %s <- %s@%d" % (verdict, symbols[match][4], symbols[caller][4], line), file=sys.stderr)
        st["common"] += found
        st["matched"] += len(matched) + judged["confirmed"]
        st["wrong"] += judged["wrong"]
        st["unknown"] += judged["unknown"]
        st["ref"] += len(reference)
        st["guesses"] += len(guesses.get(match, set()))
    server.close()
    if storage:
        storage.cleanup()
    print("%s definitions %d %d callers %d %d %d %d %d guesses %d tests %d %d" % (
        lang, st["found"], st["defs"], st["common"], st["ref"], st["matched"], st["wrong"], st["unknown"],
        st["guesses"], st["tests_found"], st["tests"]))


if __name__ == "__main__":
    main()
