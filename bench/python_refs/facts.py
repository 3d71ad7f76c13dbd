"""What one Python file holds, read with parso (the parser jedi reads with):
its definitions, its call sites with the scope each is made in, and the
names its imports bind under another name. Ids are the index's: the path in
the repository for a module's own code, "path:Qual.name" for a function,
method or class (nested ones included: "a.py:outer.inner", "a.py:C.__init__").
"""

import hashlib
import os

import parso

GRAMMAR = parso.load_grammar(version="3.11")

# Facts kept from an earlier run hold only when they were read by this code.
with open(__file__, "rb") as _source:
    READER_DIGEST = hashlib.sha1(_source.read()).hexdigest()

TEST_DIRS = {"test", "tests", "testing"}


def is_test_path(rel):
    """A file of a test suite: under a test folder, or named as pytest collects."""
    parts = rel.split("/")
    base = parts[-1]
    return (any(p in TEST_DIRS for p in parts[:-1]) or base.startswith("test_")
            or base.endswith("_test.py") or base == "conftest.py")


def is_test_module(rel):
    """A file whose test functions pytest collects (test_*.py, *_test.py)."""
    base = rel.rsplit("/", 1)[-1]
    return (base.startswith("test_") or base.endswith("_test.py")) and base != "conftest.py"


class Definition:
    __slots__ = ("id", "rel", "qual", "name", "kind", "line", "col", "end_line", "decorators",
                 "scope_kind", "bases", "defines")

    def __init__(self, rel, qual, name, kind, line, col, end_line, decorators, scope_kind, bases):
        self.id = f"{rel}:{qual}"
        self.rel, self.qual, self.name, self.kind = rel, qual, name, kind
        self.line, self.col, self.end_line = line, col, end_line
        self.decorators = decorators  # the last name of each decorator
        self.scope_kind = scope_kind  # "module", "class" or "function": where it is defined
        self.bases = bases  # a class's base expressions, as written
        self.defines = set()  # a class's names defined in its body


class CallSite:
    __slots__ = ("rel", "line", "col", "name", "caller", "receiver", "alias", "head")

    def __init__(self, rel, line, col, name, caller, receiver, alias, head=None):
        self.rel, self.line, self.col = rel, line, col
        self.head = head  # where the name an attribute call starts from is (x in x.y.f()), or None
        self.name = name  # the name the callee is defined under (f for g() after `import f as g`)
        self.caller = caller  # the id of the innermost scope the call is made in
        self.receiver = receiver  # "name" (f()), "self" (self.f(), cls.f()), "super", "attr" (x.f())
        self.alias = alias  # the call goes through a name an import binds under another name


class FileFacts:
    def __init__(self, rel, text):
        self.rel = rel
        self.lines = text.splitlines()
        self.definitions = []
        self.calls = []
        self.aliases = {}  # a name an import binds under another name -> that name
        self.error = None
        try:
            module = GRAMMAR.parse(text, error_recovery=True)
        except Exception as e:  # parso gives up on a few malformed files
            self.error = str(e)
            return
        self._aliases(module)
        self._walk(module, [], "module")

    def line_text(self, line):
        return self.lines[line - 1].strip() if 0 < line <= len(self.lines) else ""

    def _aliases(self, module):
        for node in module.iter_imports():
            for child in _descendants(node):
                if child.type in ("import_as_name", "dotted_as_name") and len(child.children) == 3:
                    original, _, bound = child.children
                    last = original.children[-1].value if original.type == "dotted_name" else original.value
                    if bound.value != last:
                        self.aliases[bound.value] = last

    def _scope_id(self, stack):
        return f"{self.rel}:{'.'.join(stack)}" if stack else self.rel

    def _walk(self, node, stack, scope_kind):
        for child in getattr(node, "children", ()):
            t = child.type
            if t in ("funcdef", "classdef", "async_funcdef", "decorated", "async_stmt"):
                self._definition(child, stack, scope_kind)
            elif t == "name":
                self._maybe_call(child, stack)
            else:
                self._walk(child, stack, scope_kind)

    def _definition(self, node, stack, scope_kind):
        decorators = []
        if node.type == "decorated":
            decs = node.children[0]
            for d in ([decs] if decs.type == "decorator" else decs.children):
                self._walk(d, stack, scope_kind)  # decorators run in the enclosing scope
                decorators.append(_decorator_name(d))
            node = node.children[1]
        if node.type in ("async_funcdef", "async_stmt"):
            node = node.children[1]
            if node.type not in ("funcdef", "classdef"):  # async for / async with
                self._walk(node, stack, scope_kind)
                return
        name = node.children[1]
        body = node.children[-1]
        kind = "class" if node.type == "classdef" else "function"
        bases = []
        # Parameters, annotations and bases are evaluated in the enclosing scope.
        for c in node.children[2:-1]:
            self._walk(c, stack, scope_kind)
            if kind != "class" or c.type in ("operator", "keyword"):
                continue
            for base in c.children if c.type == "arglist" else [c]:
                if base.type not in ("operator", "argument"):
                    bases.append(base.get_code(include_prefix=False))
        qual = stack + [name.value]
        d = Definition(self.rel, ".".join(qual), name.value, kind, name.line, name.column,
                       node.end_pos[0], decorators, scope_kind, bases)
        self.definitions.append(d)
        first_inside = len(self.definitions)
        self._walk(body, qual, kind)
        if kind == "class":
            d.defines = {o.name for o in self.definitions[first_inside:] if o.qual == f"{d.qual}.{o.name}"}

    def _maybe_call(self, leaf, stack):
        parent = leaf.parent
        receiver = None
        head = head_at = None
        if parent.type == "trailer" and parent.children[0] == "." and len(parent.children) == 2:
            following = parent.get_next_sibling()
            if following is None or following.type != "trailer" or following.children[0] != "(":
                return
            expr = parent.parent
            parts = expr.children[1:] if expr.children[0] == "await" else expr.children
            first = parts[0]
            index = parts.index(parent)
            head = first.value if first.type == "name" else None
            head_at = first.start_pos if first.type == "name" else None
            if index == 1 and head in ("self", "cls"):
                receiver = "self"
            elif index == 2 and head == "super" and parts[1].type == "trailer" and parts[1].children[0] == "(":
                receiver = "super"
            else:
                receiver = "attr"
        elif parent.type in ("atom_expr", "power"):
            parts = parent.children[1:] if parent.children[0] == "await" else parent.children
            if parts[0] is not leaf or len(parts) < 2 or parts[1].type != "trailer" or parts[1].children[0] != "(":
                return
            receiver = "name"
            head = leaf.value
        else:
            return
        alias = head in self.aliases
        name = self.aliases[head] if alias and receiver == "name" else leaf.value
        if receiver != "attr":
            head_at = None
        self.calls.append(CallSite(self.rel, leaf.line, leaf.column, name, self._scope_id(stack),
                                   receiver, alias, head_at))


def _descendants(node):
    for c in getattr(node, "children", ()):
        yield c
        yield from _descendants(c)


def _decorator_name(dec):
    code = dec.get_code(include_prefix=False).strip().lstrip("@")
    code = code.split("(", 1)[0].strip()
    return code.rsplit(".", 1)[-1]


def python_files(root):
    """The repository's Python files, as paths relative to root, in a stable order."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != ".git" and d != "__pycache__")
        rel_dir = os.path.relpath(dirpath, root)
        for f in filenames:
            if f.endswith(".py"):
                out.append(f if rel_dir == "." else f"{rel_dir}/{f}".replace(os.sep, "/"))
    return sorted(out)


def read_source(path):
    with open(path, "rb") as f:
        data = f.read()
    return parso.python_bytes_to_unicode(data, errors="replace")


def read_corpus(root):
    """FileFacts of every Python file of the corpus, by path."""
    out = {}
    for rel in python_files(root):
        out[rel] = FileFacts(rel, read_source(os.path.join(root, rel)))
    return out
