#!/usr/bin/env python3
"""Compares the reference layer's definitions of one language with those
its own compiler or interpreter parses (Java: javac's Tree API,
bench/JavaDefinitions.java; Ruby: Ripper, bench/ruby_definitions.rb; C#:
Mono's compiler, bench/CSharpDefinitions.cs), where no language server runs
here to ask for callers.

The reference lists one definition a line:
  <path>\t<kind>\t<name>\t<first line>\t<name line>\t<last line>
Each is found when the layer has a symbol of that name in that file starting
between the definition's first line and its name's, or holding the whole
definition (bench/lsp_client.py's definition_of, as for the languages a
server measures).

Usage: defs_refs.py --lang NAME <reference listing> <layer dump> [--verbose]
Prints "<lang> definitions <found> <total>", then one line per kind:
"kind <kind> <found> <total>". With --verbose, each definition missed on
stderr.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lsp_client import definition_of, parse_args, read_dump  # noqa: E402


def main():
    positional, opts, flags = parse_args(sys.argv[1:], {"--lang": ""}, ("--verbose",))
    if not opts["--lang"] or len(positional) != 2:
        sys.exit("usage: defs_refs.py --lang NAME <reference listing> <layer dump> [--verbose]")
    listing, dump = positional
    symbols, by_file, _, _, _, _ = read_dump(dump)
    found = total = 0
    by_kind = {}
    with open(listing, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            path, kind, name = parts[:3]
            first, name_line, last = (int(x) for x in parts[3:])
            total += 1
            counts = by_kind.setdefault(kind, [0, 0])
            counts[1] += 1
            if definition_of(symbols, by_file, path, name, first, name_line, last) is not None:
                found += 1
                counts[0] += 1
            elif flags["--verbose"]:
                print("missing definition %s:%d %s (%s)" % (path, name_line, name, kind), file=sys.stderr)
    print("%s definitions %d %d" % (opts["--lang"], found, total))
    for kind in sorted(by_kind):
        print("kind %s %d %d" % (kind, by_kind[kind][0], by_kind[kind][1]))


if __name__ == "__main__":
    main()
