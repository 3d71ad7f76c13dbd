"""The reference: what jedi says each call site calls, and which classes a
class inherits from, asked with jedi's goto at the called name (what jedi's
own get_references asks of every name it finds; asked directly here so that
no file is left out by its limits of 30 parsed files per search). Answers
are kept in a cache file per corpus and jedi version, since jedi is slow.

An answer names where a definition is: "path:line:column" for a name in the
corpus, "=full.name" for one outside it (a builtin, the machine's library),
"~path:line:column" for a definition that jedi's infer found where goto
stopped at an assignment in the corpus (`join = posixpath.join; join(...)`)
or at typeshed's stub of a module the corpus holds, "=outside:path:line:column"
for a definition in the corpus reached through a module from outside it
(`os.path.join` reaching the corpus's posixpath because the machine's os
imports it: no call of the corpus's), and "!timeout" when jedi took longer
than the budget.
"""

import hashlib
import json
import multiprocessing
import os
import signal
import sys
import time

import jedi

from facts import read_source

SITE_BUDGET_S = 30


class _Timeout(BaseException):
    """Not an Exception: jedi's own handlers must not swallow it."""


def _on_alarm(signum, frame):
    raise _Timeout()


_root = None
_project = None
_environment = None


def _start_worker(root, jedi_cache):
    global _root, _project, _environment
    sys.setrecursionlimit(10000)
    # parso's cache files are written without a lock: one directory per process.
    jedi.settings.cache_directory = os.path.join(jedi_cache, str(os.getpid()))
    _root = root
    # Compiled modules are looked at in this process, not in a helper process of
    # jedi's; the path is the machine's Python's, with the corpus first.
    here = os.path.dirname(os.path.abspath(__file__))
    _project = jedi.Project(root, sys_path=[p for p in sys.path if p and os.path.abspath(p) != here])
    _environment = jedi.InterpreterEnvironment()
    signal.signal(signal.SIGALRM, _on_alarm)


def _where(name, infer_mark=""):
    path = name.module_path
    if path is not None and name.line is not None:
        rel = os.path.relpath(str(path), _root)
        if not rel.startswith(".."):
            return f"{infer_mark}{rel}:{name.line}:{name.column}"
    return f"={name.full_name or name.name}"


def _outside_module(script, line, col):
    """Whether the name at line:col is a module from outside the corpus."""
    names = script.goto(line, col, follow_imports=True)
    return bool(names) and all(n.type == "module" and _where(n).startswith("=") for n in names)


def _resolve_sites(script, line, col, head_line, head_col):
    names = script.goto(line, col, follow_imports=True)
    out = [_where(n) for n in names]
    if head_line and any(not w.startswith("=") for w in out) and _outside_module(script, head_line, head_col):
        # What a module from outside imports is behind it (os.path is the
        # corpus's posixpath only because the machine's os imports it).
        return [f"=outside:{w}" for w in out]
    if any(n.type in ("function", "class") and not w.startswith("=") for n, w in zip(names, out)):
        return out
    # An assignment in the corpus stands for what it holds, and a method found
    # through a base class of typeshed's stubs is the corpus's own when the
    # corpus is the library the stubs describe: infer what is called.
    if any((n.type == "statement" and not w.startswith("=")) or str(n.module_path).endswith(".pyi")
           for n, w in zip(names, out)):
        out += [_where(n, "~") for n in script.infer(line, col) if n.type in ("function", "class")]
    return out


def _ancestors(script, line, col, _head_line, _head_col):
    out = []
    for name in script.goto(line, col):
        for value in name._name.infer():
            mro = getattr(value, "py__mro__", None)
            if mro is None:
                continue
            for cls in list(mro())[1:]:
                node = getattr(cls, "tree_node", None)
                try:
                    path = cls.get_root_context().py__file__()
                except Exception:
                    path = None
                if node is None or path is None:
                    out.append(f"={cls.py__name__()}")
                    continue
                leaf = node.children[1]
                rel = os.path.relpath(str(path), _root)
                out.append(f"={cls.py__name__()}" if rel.startswith("..") else f"{rel}:{leaf.line}:{leaf.column}")
    return out


def _work(task):
    kind, rel, positions = task
    path = os.path.join(_root, rel)
    script = jedi.Script(code=read_source(path), path=path, project=_project, environment=_environment)
    answers = {}
    state = script._inference_state
    for line, col, head_line, head_col in positions:
        # jedi bounds the inferences of one question: each position is one, as
        # if asked alone (the bounds of earlier ones left nothing for later ones).
        state.inferred_element_counts = {}
        state.reset_recursion_limitations()
        signal.alarm(SITE_BUDGET_S)
        try:
            found = (_resolve_sites if kind == "site" else _ancestors)(script, line, col, head_line, head_col)
            answers[f"{line}:{col}"] = found if kind == "mro" else sorted(set(found))
        except _Timeout:
            answers[f"{line}:{col}"] = ["!timeout"]
        except Exception as e:  # jedi fails on some code; the site then calls nothing known
            answers[f"{line}:{col}"] = [f"!error {type(e).__name__}"]
        finally:
            signal.alarm(0)
    return kind, rel, answers


def file_hash(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


# Changes with what the questions to jedi are, so that older answers are asked again.
QUESTIONS_VERSION = 4


class Cache:
    """jedi's answers for one corpus, by file (checked by its content) and position."""

    def __init__(self, path):
        self.path = path
        self.data = {"jedi": jedi.__version__, "questions": QUESTIONS_VERSION, "files": {}}
        try:
            with open(path) as f:
                loaded = json.load(f)
            if loaded.get("jedi") == jedi.__version__ and loaded.get("questions") == QUESTIONS_VERSION:
                self.data = loaded
        except (OSError, ValueError):
            pass

    def entry(self, rel, digest):
        files = self.data["files"]
        e = files.get(rel)
        if e is None or e.get("hash") != digest:
            e = files[rel] = {"hash": digest, "site": {}, "mro": {}}
        return e

    def save(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        tmp = f"{self.path}.{os.getpid()}.tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, separators=(",", ":"))
        os.replace(tmp, self.path)


def resolve(root, cache, wanted, jobs, jedi_cache, log=print, chunk=150):
    """Fills the cache with answers for `wanted`: {(kind, rel): [(line, col,
    head line, head column)]}, kind "site" (what a call calls; the head is
    where the name an attribute call starts from is, or 0, 0) or "mro" (a
    class's ancestors). Returns (positions asked of jedi now, seconds taken)."""
    tasks = []
    for (kind, rel), positions in sorted(wanted.items()):
        entry = cache.entry(rel, file_hash(root, rel))
        missing = sorted({p for p in positions if f"{p[0]}:{p[1]}" not in entry[kind]})
        for i in range(0, len(missing), chunk):
            tasks.append((kind, rel, missing[i:i + chunk]))
    asked = sum(len(t[2]) for t in tasks)
    if not tasks:
        return 0, 0.0
    log(f"  jedi: {asked} positions in {len(tasks)} pieces to resolve, {jobs} processes")
    started = last_save = time.monotonic()
    done = 0
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(jobs, initializer=_start_worker, initargs=(root, jedi_cache), maxtasksperchild=20) as pool:
        for kind, rel, answers in pool.imap_unordered(_work, tasks):
            cache.entry(rel, file_hash(root, rel))[kind].update(answers)
            done += len(answers)
            if time.monotonic() - last_save > 60:
                cache.save()
                last_save = time.monotonic()
                log(f"  jedi: {done}/{asked} after {last_save - started:.0f} s")
    cache.save()
    return asked, time.monotonic() - started


def answers(cache, rel, kind):
    e = cache.data["files"].get(rel)
    return e[kind] if e else {}
