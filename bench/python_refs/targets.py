"""The symbols whose callers are measured: a fixed-seed sample of a corpus's
library code (not its tests) in each kind, and what each kind counts."""

import collections
import random

# Method names that many types have, where a name alone cannot tell which one a call reaches.
COMMON_NAMES = frozenset("""
get run join update items keys values close read write send start stop copy format append extend
pop clear add remove open load loads dump dumps parse split encode decode flush reset set put
wait find match replace exists call handle process execute render insert index count
""".split())

KINDS = (
    ("function", "module functions"),
    ("self", "methods through self"),
    ("class_static", "class and static methods"),
    ("alias", "aliased imports"),
    ("common", "common method names"),
    ("constructor", "constructors"),
)

NOT_CALLED = {"property", "setter", "getter", "deleter", "cached_property", "overload",
              "abstractproperty", "fixture"}


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


class Corpus:
    """The definitions and call sites of a corpus's files, indexed for the questions below."""

    def __init__(self, files):
        self.files = files
        self.by_id = {}
        self.by_position = {}
        self.positions_of = collections.defaultdict(set)  # an id defined more than once has each place
        self.defined_count = collections.Counter()
        self.calls_by_name = collections.defaultdict(list)
        self.subclasses_by_base_name = collections.defaultdict(list)
        for f in files.values():
            for d in f.definitions:
                if d.kind == "class":
                    for b in d.bases:
                        self.subclasses_by_base_name[b.rsplit(".", 1)[-1]].append(d)
                self.by_id.setdefault(d.id, d)
                self.by_position[f"{d.rel}:{d.line}:{d.col}"] = d
                self.positions_of[d.id].add(f"{d.rel}:{d.line}:{d.col}")
                self.defined_count[d.name] += 1
            for c in f.calls:
                self.calls_by_name[c.name].append(c)

    def is_common(self, name):
        return name in COMMON_NAMES or self.defined_count[name] >= 3

    def class_of(self, d):
        """The class a method is defined in, or None."""
        if d.scope_kind != "class":
            return None
        return self.by_id.get(d.id.rsplit(".", 1)[0])

    def inheriting_subclasses(self, cls):
        """The classes below cls (its bases matched by name) that define no
        __init__ of their own on the way: constructing one runs cls's."""
        out, todo, seen = [], [cls], {cls.id}
        while todo:
            for d in self.subclasses_by_base_name.get(todo.pop().name, ()):
                if d.id in seen or "__init__" in d.defines:
                    continue
                seen.add(d.id)
                out.append(d)
                todo.append(d)
        return out

    def init_of(self, cls):
        return self.by_id.get(f"{cls.id}.__init__") if "__init__" in cls.defines else None

    def kind_candidates(self, library):
        """Each kind's candidates among the definitions in `library` files."""
        out = {k: [] for k, _ in KINDS}
        for rel in library:
            for d in self.files[rel].definitions:
                if self.by_id.get(d.id) is not d or NOT_CALLED & set(d.decorators):
                    continue
                calls = self.calls_by_name.get(d.name, ())
                if not calls:
                    continue
                if d.kind == "class":
                    if d.scope_kind == "module":
                        out["constructor"].append(d)
                    continue
                if _is_dunder(d.name):
                    continue
                if self.is_common(d.name):
                    out["common"].append(d)
                    continue
                if any(c.alias for c in calls) and d.scope_kind == "module":
                    out["alias"].append(d)
                if d.scope_kind == "module":
                    out["function"].append(d)
                elif d.scope_kind == "class":
                    if {"classmethod", "staticmethod"} & set(d.decorators):
                        out["class_static"].append(d)
                    elif any(c.receiver in ("self", "super") for c in calls):
                        out["self"].append(d)
        return out


def sample(corpus_name, candidates, per_kind, seed):
    """The same choice for the same corpus, seed and size: {kind: [Definition]}."""
    out = {}
    for kind, _ in KINDS:
        pool = sorted(candidates[kind], key=lambda d: d.id)
        rng = random.Random(f"{seed}:{corpus_name}:{kind}")
        out[kind] = sorted(rng.sample(pool, min(per_kind, len(pool))), key=lambda d: d.id)
    return out


def counts_in_kind(kind, site):
    """Whether a reference call site counts towards a kind's recall: all of a
    target's calls do, but for calls through self and through aliases, which
    count only the calls written that way."""
    if kind == "self":
        return site.receiver in ("self", "super")
    if kind == "alias":
        return site.alias
    return True
