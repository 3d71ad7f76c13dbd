#!/usr/bin/python3
"""Measures the callers and tests that `quorvel-code context` gives for Python
symbols against jedi, on real projects: for a fixed-seed sample of each
corpus's functions, methods and classes, the callers jedi finds (every call
site whose called name jedi's goto takes to the symbol, filed under the
innermost function, method or class it is made in, or the module) against
the callers the program lists, by kind of symbol, with the goals beside.

Run with Debian's /usr/bin/python3, which has Debian's python3-jedi:
  refbench.py --bin build/quorvel-code --corpus flask=/path/to/flask-repo [--corpus ...]

How it counts. Each kind has its own sample of the library's definitions
(targets.py): module functions, methods called through self, class and
static methods, functions imported under another name, common method names
(get, run, join, ... and names defined three times or more), classes (whose
callers are the calls of the class and of its __init__; a construction of a
subclass that inherits that __init__ is right when listed and not missed
when absent). Precision is over the callers the program states (not those
it marks as guesses, nor those it marks as reaching the target only through
an override of a base class's method, which jedi never lists) for a kind's
targets; recall over the callers jedi finds for them, for the self and alias
kinds only those that call that way. A call jedi takes to a base class's
method counts as right for an override of it, and is not missed when absent.
Tests found: of the test functions (pytest's test_*/Test*, unittest's test*
methods, in test_*.py or *_test.py files) that call a target directly, the
share the program lists, by node id or, while it lists files, by file; direct
test first: the share of targets with such a test whose first listed test is one.

A disagreement that reading the call line shows to be jedi's mistake goes
into settled.txt (see its head), which then counts it for the side that
was right.
"""

import argparse
import collections
import hashlib
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import facts  # noqa: E402
import ours  # noqa: E402
import reference  # noqa: E402
import targets  # noqa: E402
from targets import KINDS  # noqa: E402

GOALS = {"precision": 0.95, "recall": 0.85, "kind_precision": 0.85, "kind_recall": 0.70,
         "tests_found": 0.90, "direct_first": 0.90}
HERE = os.path.dirname(os.path.abspath(__file__))


class Tally:
    def __init__(self):
        self.targets = 0
        self.listed = 0  # callers we list
        self.right = 0  # of those, callers the reference has (or reaches through an override)
        self.ref = 0  # callers the reference has
        self.found = 0  # of those, callers we list

    def add(self, other):
        for k in vars(self):
            setattr(self, k, getattr(self, k) + getattr(other, k))

    def precision(self):
        return self.right / self.listed if self.listed else None

    def recall(self):
        return self.found / self.ref if self.ref else None


class Target:
    def __init__(self, d, corpus):
        self.d = d
        self.kinds = set()
        self.positions = set(corpus.positions_of[d.id])
        self.names = {d.name}
        self.symbols = [d.id]
        self.cls = corpus.class_of(d)
        self.override_positions = set()

    def as_constructor(self, corpus):
        init = corpus.init_of(self.d)
        self.names.add("__init__")
        if init is not None:
            self.positions |= corpus.positions_of[init.id]
            self.symbols.append(init.id)
            # Constructing a subclass that inherits this __init__ runs it:
            # right when listed, not missed when absent.
            for sub in corpus.inheriting_subclasses(self.d):
                self.names.add(sub.name)
                self.override_positions |= corpus.positions_of[sub.id]


def load_facts(name, root, cache_dir):
    """The corpus's file facts, kept per commit of the corpus and version of the reader."""
    head = subprocess.run(["git", "-C", root, "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()
    key = hashlib.sha1(f"{head} {facts.READER_DIGEST}".encode()).hexdigest()[:16]
    path = os.path.join(cache_dir, f"{name}.facts.{key}.pickle")
    try:
        with open(path, "rb") as f:
            return pickle.load(f)
    except (OSError, EOFError, pickle.UnpicklingError):
        pass
    files = facts.read_corpus(root)
    os.makedirs(cache_dir, exist_ok=True)
    for old in os.listdir(cache_dir):
        if old.startswith(f"{name}.facts."):
            os.unlink(os.path.join(cache_dir, old))
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        pickle.dump(files, f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp, path)
    return files


def read_settled(path):
    """{(corpus, target id): [(sign, path, line)]}: call sites read and found to be
    jedi's mistake, '+' a call jedi does not take to the target and that reaches
    it, '~' one that reaches it only through an override of the method it is
    written to call, '-' one jedi takes to the target and that does not."""
    out = collections.defaultdict(list)
    if not path or not os.path.exists(path):
        return out
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            if not raw.strip() or raw.lstrip().startswith("#"):
                continue
            parts = raw.split(None, 4)
            if len(parts) < 5 or parts[0] not in ("+", "~", "-") or ":" not in parts[3]:
                sys.exit(f"{path}:{n}: want '<+|~|-> <corpus> <target id> <path>:<line> <reason>'")
            rel, _, line = parts[3].rpartition(":")
            out[(parts[1], parts[2])].append((parts[0], rel, int(line)))
    return out


def choose_targets(name, corpus, per_kind, seed, named):
    """{id: Target}: the sample of each kind, or the symbols named on the command line."""
    out = {}

    def add(d, kind):
        t = out.get(d.id) or out.setdefault(d.id, Target(d, corpus))
        t.kinds.add(kind)
        if kind == "constructor":
            t.as_constructor(corpus)

    if named:
        for tid in sorted(named):
            d = corpus.by_id.get(tid)
            if d is None:
                sys.exit(f"refbench: {name} has no function, method or class {tid}")
            add(d, fixed_kind(corpus, d))
        return out
    library = [rel for rel in corpus.files if not facts.is_test_path(rel)]
    for kind, ds in targets.sample(name, corpus.kind_candidates(library), per_kind, seed).items():
        for d in ds:
            add(d, kind)
    return out


def fixed_kind(corpus, d):
    """The kind of a target named on the command line."""
    if d.kind == "class":
        return "constructor"
    if corpus.is_common(d.name):
        return "common"
    if d.scope_kind == "module":
        return "function"
    if {"classmethod", "staticmethod"} & set(d.decorators):
        return "class_static"
    return "self"


def wanted_positions(corpus, chosen):
    wanted = collections.defaultdict(set)
    for t in chosen.values():
        for n in t.names:
            for site in corpus.calls_by_name.get(n, ()):
                wanted[("site", site.rel)].add((site.line, site.col) + (site.head or (0, 0)))
        if t.cls is not None and t.cls.bases:
            wanted[("mro", t.cls.rel)].add((t.cls.line, t.cls.col, 0, 0))
    return wanted


def add_overrides(corpus, cache, t):
    """Calls that jedi takes to a base class's version of a method reach the
    override too, when the object is of the overriding class."""
    if t.cls is None:
        return
    for where in reference.answers(cache, t.cls.rel, "mro").get(f"{t.cls.line}:{t.cls.col}", []):
        base = corpus.by_position.get(where)
        member = corpus.by_id.get(f"{base.id}.{t.d.name}") if base is not None else None
        if member is not None:
            t.override_positions.add(f"{member.rel}:{member.line}:{member.col}")


def reference_sites(corpus, cache, t, settled):
    required, accepted = [], []
    for n in sorted(t.names):
        for site in corpus.calls_by_name.get(n, ()):
            said = reference.answers(cache, site.rel, "site").get(f"{site.line}:{site.col}", [])
            hit = {a.lstrip("~") for a in said}
            if hit & t.positions:
                required.append(site)
            elif hit & t.override_positions:
                accepted.append(site)
    applied = 0
    for sign, rel, line in settled:
        here = [s for n in sorted(t.names) for s in corpus.calls_by_name.get(n, ()) if s.rel == rel and s.line == line]
        if not here:
            print(f"  settled.txt: no call of {'/'.join(sorted(t.names))} at {rel}:{line} (for {t.d.id})")
            continue
        applied += 1
        if sign == "+":
            required += [s for s in here if s not in required]
            accepted = [s for s in accepted if s not in here]
        elif sign == "~":
            accepted += [s for s in here if s not in accepted and s not in required]
        else:
            required = [s for s in required if s not in here]
            accepted = [s for s in accepted if s not in here]
    return required, accepted, applied


def is_direct_test(corpus, cid):
    rel, _, qual = cid.partition(":")
    d = corpus.by_id.get(cid)
    if not qual or d is None or d.kind != "function" or not facts.is_test_module(rel):
        return False
    parts = qual.split(".")
    if not parts[-1].startswith("test"):
        return False
    if len(parts) == 1:
        return True
    owner = corpus.by_id.get(f"{rel}:{parts[0]}")
    return len(parts) == 2 and owner is not None and owner.kind == "class"


def class_ancestors(corpus, rel, name):
    """A test class's bases, by name, within its own file (mixins are written beside their tests)."""
    seen, todo = set(), [name]
    while todo:
        d = corpus.by_id.get(f"{rel}:{todo.pop()}")
        if d is None or d.kind != "class":
            continue
        for b in d.bases:
            b = b.split("[", 1)[0].split("(", 1)[0].rsplit(".", 1)[-1].strip()
            if b not in seen:
                seen.add(b)
                todo.append(b)
    return seen


def test_matches(corpus, item, cid):
    """Whether an entry of our test list runs the test function `cid`: a test
    file, a node id (file::Class::test, file::Class, file::test), or an id
    (file:Class.test)."""
    rel, _, qual = cid.partition(":")
    parts = qual.split(".")
    if "::" in item:
        file, *rest = item.split("::")
        rest = [r.split("[", 1)[0] for r in rest]  # parametrized: test_x[1]
        if file != rel:
            return False
        if len(parts) == 1:
            return rest == parts
        # A class's node id runs its tests; a subclass's runs the tests it inherits.
        in_class = rest[0] == parts[0] or parts[0] in class_ancestors(corpus, rel, rest[0])
        return in_class and (len(rest) == 1 or rest[-1] == parts[-1])
    if ":" in item:
        return item == cid
    return item == rel


def describe_site(f, site, cache):
    said = reference.answers(cache, site.rel, "site").get(f"{site.line}:{site.col}", [])
    return f"{site.rel}:{site.line}: {f.line_text(site.line)}    [jedi: {', '.join(said) or 'nothing'}]"


def _fmt(v):
    return "  -  " if v is None else f"{v:.2f}"


def _mark(v, goal):
    return "" if v is None else (" ok" if v >= goal else " BELOW")


def _below(tally, goals):
    """What of a tally is below its goal."""
    p, r = tally.precision(), tally.recall()
    return [what for what, v, g in (("precision", p, goals[0]), ("recall", r, goals[1])) if v is not None and v < g]


def _row(name, label, tally, goals):
    """Prints a row of the table; returns what in it is below its goal."""
    p, r = tally.precision(), tally.recall()
    gp, gr = goals
    print(f"  {name:<9} {label:<26} {tally.targets:>7}  {_fmt(p):>9} {'>= ' + str(gp):>7}{_mark(p, gp):<6}"
          f"{_fmt(r):>6} {'>= ' + str(gr):>7}{_mark(r, gr):<6}{tally.right:>6}/{tally.listed:<6} "
          f"{tally.found:>5}/{tally.ref:<5}")
    return _below(tally, goals)


class Run:
    def __init__(self, args):
        self.args = args
        self.tallies = collections.defaultdict(Tally)  # (corpus, kind) -> Tally
        self.overall = collections.defaultdict(Tally)  # corpus -> Tally over distinct targets
        self.sites = Tally()
        self.sites_given = [0, 0]  # callers with sites, callers listed
        self.tests = [0, 0, 0, 0]  # direct tests found, direct tests, first is direct, targets with one
        self.errors = collections.Counter()
        self.guesses = 0
        self.overrides = 0
        self.settled = 0
        self.jedi = [0, 0.0, 0]  # positions asked now, seconds, positions answered from the cache
        self.disagreements = []
        self.per_corpus_targets = {}

    def corpus(self, name, root, work):
        a = self.args
        print(f"  {name}: reading {root}", flush=True)
        corpus = targets.Corpus(load_facts(name, root, a.cache))
        named = {t.partition("=")[2] for t in a.target or () if t.partition("=")[0] == name}
        chosen = choose_targets(name, corpus, a.per_kind, a.seed, named)
        self.per_corpus_targets[name] = len(chosen)
        cache = reference.Cache(os.path.join(a.cache, f"{name}.jedi-{reference.jedi.__version__}.json"))
        wanted = wanted_positions(corpus, chosen)
        asked, seconds = reference.resolve(root, cache, wanted, a.jobs, os.path.join(work, "jedi"),
                                           log=lambda m: print(m, flush=True))
        self.jedi[0] += asked
        self.jedi[1] += seconds
        self.jedi[2] += sum(len(v) for v in wanted.values()) - asked
        if asked:
            print(f"  {name}: jedi resolved {asked} positions in {seconds:.0f} s", flush=True)
        program = ours.Program(a.bin, root, work)
        answers = program.answers({tid: t.symbols for tid, t in chosen.items()}, a.jobs)
        settled = read_settled(a.settled)
        for tid, t in sorted(chosen.items()):
            add_overrides(corpus, cache, t)
            required, accepted, applied = reference_sites(corpus, cache, t, settled.get((name, tid), []))
            self.settled += applied
            self.score(name, corpus, cache, t, required, accepted, answers[tid])

    def score(self, name, corpus, cache, t, required, accepted, ans):
        if ans.error:
            self.errors[ans.error.split(";")[0][:80]] += 1
        self.guesses += len(ans.guesses)
        self.overrides += len(ans.overrides)
        ref = {s.caller for s in required}
        ok = ref | {s.caller for s in accepted}
        whole = Tally()
        whole.targets, whole.listed, whole.right = 1, len(ans.callers), len(ans.callers & ok)
        whole.ref, whole.found = len(ref), len(ans.callers & ref)
        self.overall[name].add(whole)
        for kind in t.kinds:
            k = Tally()
            kref = {s.caller for s in required if targets.counts_in_kind(kind, s)}
            k.targets, k.listed, k.right = 1, whole.listed, whole.right
            k.ref, k.found = len(kref), len(ans.callers & kref)
            self.tallies[(name, kind)].add(k)
        # Call sites, where the program gives them.
        self.sites_given[0] += sum(1 for c in ans.callers if c in ans.sites)
        self.sites_given[1] += len(ans.callers)
        if ans.sites:
            ours_sites = {(c.split(":", 1)[0], line) for c, lines in ans.sites.items() for line in lines}
            ref_sites = {(s.rel, s.line) for s in required}
            ok_sites = ref_sites | {(s.rel, s.line) for s in accepted}
            self.sites.listed += len(ours_sites)
            self.sites.right += len(ours_sites & ok_sites)
            self.sites.ref += len(ref_sites)
            self.sites.found += len(ours_sites & ref_sites)
        # Tests.
        direct = sorted({c for c in ref if is_direct_test(corpus, c)})
        if direct:
            self.tests[0] += sum(1 for c in direct if any(test_matches(corpus, i, c) for i in ans.tests))
            self.tests[1] += len(direct)
            self.tests[3] += 1
            if ans.tests and any(test_matches(corpus, ans.tests[0], c) for c in direct):
                self.tests[2] += 1
            else:
                self.disagreements.append((name, "first test listed does not call it", t.d.id,
                                           ans.tests[0] if ans.tests else "none listed",
                                           [f"tests that call it: {len(direct)}, e.g. {direct[0]}"]))
        # Disagreements, for a person to settle by reading the call lines.
        for c in sorted(ans.callers - ok):
            f = corpus.files.get(c.split(":", 1)[0])
            lines = [describe_site(f, s, cache) for n in sorted(t.names) for s in corpus.calls_by_name.get(n, ())
                     if s.caller == c] if f else []
            self.disagreements.append((name, "we list, jedi does not", t.d.id, c,
                                       lines or [f"(no call of {'/'.join(sorted(t.names))} in {c})"]))
        for c in sorted(ref - ans.callers):
            f = corpus.files[c.split(":", 1)[0]]
            lines = [describe_site(f, s, cache) for s in required if s.caller == c]
            self.disagreements.append((name, "jedi lists, we do not", t.d.id, c, lines))

    def report(self, started):
        a = self.args
        print(f"callers of Python symbols against jedi {reference.jedi.__version__} "
              f"(seed {a.seed}, up to {a.per_kind} targets per kind and corpus)")
        print(f"  {'corpus':<9} {'kind':<26} {'targets':>7}  {'precision':>9} {'goal':>7}      "
              f"{'recall':>6} {'goal':>7}      {'right/listed':>13} {'found/jedi':>11}")
        by_kind = collections.defaultdict(Tally)
        for (name, kind), tally in self.tallies.items():
            by_kind[kind].add(tally)
        total = Tally()
        for tally in self.overall.values():
            total.add(tally)
        failures = []
        kind_goals = (GOALS["kind_precision"], GOALS["kind_recall"])
        overall_goals = (GOALS["precision"], GOALS["recall"])
        for name in self.per_corpus_targets:
            for kind, label in KINDS:
                if (name, kind) in self.tallies:
                    _row(name, label, self.tallies[(name, kind)], kind_goals)
            _row(name, "all kinds", self.overall[name], overall_goals)
        for kind, label in KINDS:
            if kind not in by_kind:
                continue
            if len(self.per_corpus_targets) == 1:  # the rows above, again
                failures += [f"{what} of {label}" for what in _below(by_kind[kind], kind_goals)]
            else:
                failures += [f"{what} of {label}" for what in _row("all", label, by_kind[kind], kind_goals)]
        failures += [f"overall {what}" for what in _row("overall", "", total, overall_goals)]
        found, direct, first, with_tests = self.tests
        tf = found / direct if direct else None
        df = first / with_tests if with_tests else None
        print(f"  tests found: {_fmt(tf)} (goal >= {GOALS['tests_found']}){_mark(tf, GOALS['tests_found'])}: "
              f"{found} of the {direct} tests that call a target directly")
        print(f"  direct test listed first: {_fmt(df)} (goal >= {GOALS['direct_first']})"
              f"{_mark(df, GOALS['direct_first'])}: {first} of {with_tests} targets with a direct test")
        if tf is not None and tf < GOALS["tests_found"]:
            failures.append("tests found")
        if df is not None and df < GOALS["direct_first"]:
            failures.append("direct test first")
        given, listed = self.sites_given
        if given:
            sp, sr = self.sites.precision(), self.sites.recall()
            print(f"  call sites: precision {_fmt(sp)}, recall {_fmt(sr)} "
                  f"({self.sites.right}/{self.sites.listed} right, {self.sites.found}/{self.sites.ref} found; "
                  f"{given} of {listed} callers give their sites)")
        else:
            print("  call sites: not compared (the program gives no sites)")
        print(f"  guesses listed apart (not counted): {self.guesses}; reached through an override (not counted):"
              f" {self.overrides}; disagreements settled by reading: {self.settled}")
        for error, n in self.errors.most_common():
            print(f"  targets the program could not answer ({n}): {error}")
        asked, seconds, cached = self.jedi
        print(f"  jedi: {asked} call sites and classes resolved in this run in {seconds:.0f} s "
              f"({cached} answered from the cache); whole run {time.monotonic() - started:.0f} s")
        self.write_disagreements()
        return failures, total, tf, df

    def write_disagreements(self):
        a = self.args
        if not self.disagreements:
            return
        path = a.disagreements
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            with open(path, "w") as f:
                for name, side, tid, caller, lines in self.disagreements:
                    f.write(f"[{name}] {side}: {tid}  <-  {caller}\n")
                    for line in lines:
                        f.write(f"    {line}\n")
            print(f"  {len(self.disagreements)} disagreements with the call lines: {path}")
        shown = collections.Counter()
        for name, side, tid, caller, lines in self.disagreements:
            if shown[name] >= a.show:
                continue
            shown[name] += 1
            print(f"  [{name}] {side}: {tid}  <-  {caller}")
            for line in lines[:3]:
                print(f"      {line}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="the quorvel-code program")
    p.add_argument("--corpus", action="append", required=True, metavar="NAME=PATH",
                   help="a corpus: a git repository of a Python project (repeatable)")
    p.add_argument("--cache", default=os.path.expanduser("~/.cache/quorvel-code-build/python-refs"),
                   help="where jedi's answers and the files' facts are kept")
    p.add_argument("--settled", default=os.path.join(HERE, "settled.txt"))
    p.add_argument("--per-kind", type=int, default=40, help="targets per kind and corpus")
    p.add_argument("--seed", default="1")
    p.add_argument("--target", action="append", metavar="CORPUS=ID",
                   help="in that corpus, measure only the symbols named so (repeatable)")
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--show", type=int, default=4, help="disagreements printed per corpus")
    p.add_argument("--disagreements", help="a file to write every disagreement to")
    p.add_argument("--json", help="a file to write the figures to")
    p.add_argument("--check-goals", action="store_true", help="exit 1 when a goal is not met")
    a = p.parse_args()
    a.bin = os.path.abspath(a.bin)
    sys.setrecursionlimit(10000)
    started = time.monotonic()
    run = Run(a)
    with tempfile.TemporaryDirectory(prefix="refbench.") as work:
        for corpus_arg in a.corpus:
            name, _, root = corpus_arg.partition("=")
            run.corpus(name, os.path.abspath(root), os.path.join(work, name))
    failures, total, tf, df = run.report(started)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"targets": total.targets, "listed": total.listed, "right": total.right,
                       "reference": total.ref, "found": total.found, "precision": total.precision(),
                       "recall": total.recall(), "tests_found": tf, "direct_first": df,
                       "direct_tests": run.tests[1], "unmet": failures}, f, indent=1)
    if total.targets == 0 or total.ref == 0:
        print("refbench: nothing measured: no target has a caller in the reference")
        return 2
    if failures:
        print(f"  goals not met: {', '.join(failures)}")
        return 1 if a.check_goals else 0
    print("  every goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
