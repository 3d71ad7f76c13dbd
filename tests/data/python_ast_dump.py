"""Prints the syntax trees of Python files as CPython's own parser builds them,
in the format of `python_parse_tool dump`: for each file a line "== PATH",
then "ERROR message" or one line per node in pre-order (children in the order
of the node's fields): the kind, the byte range in the file (or "- -" for the
parts without a position), then identifiers, contexts, constant kinds and
str/bytes values (hex), in an order the comparison ignores.
Usage: python_ast_dump.py FILE...   ("-": the names on standard input)

Byte ranges are offsets into the file as stored; CPython counts columns in the
UTF-8 bytes of each decoded line, so lines of other encodings are mapped back.

Normalisations, where CPython's positions follow rules of its own:
- A statement that ends with a block (and an except handler) ends where its last
  body statement ends; CPython extends it over a `;` after that statement.
- Inside f-strings only the expressions in replacement fields keep their
  ranges: CPython gives the literal parts and the format specs positions of
  its own making, and a debug `=` text is compared as text only.
"""
import ast
import io
import sys
import tokenize

BLOCK_STMTS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.For, ast.AsyncFor,
               ast.While, ast.If, ast.With, ast.AsyncWith, ast.Match, ast.Try, ast.TryStar,
               ast.ExceptHandler)
IDENT_FIELDS = ("name", "asname", "id", "attr", "arg", "module", "names", "rest", "kwd_attrs")
SKIP = (ast.expr_context, ast.boolop, ast.operator, ast.unaryop, ast.cmpop)


class Positions:
    def __init__(self, data, encoding):
        self.data = data
        self.encoding = encoding
        self.starts = [0]
        i, n = 0, len(data)
        while i < n:
            c = data[i]
            if c == 0x0A or (c == 0x0D and (i + 1 >= n or data[i + 1] != 0x0A)):
                self.starts.append(i + 1)
            i += 1
        if data.startswith(b"\xef\xbb\xbf"):
            self.starts[0] = 3
        self.utf8 = encoding in ("utf-8", "utf-8-sig")

    def offset(self, line, col):
        start = self.starts[line - 1]
        if self.utf8:
            return start + col
        end = self.starts[line] if line < len(self.starts) else len(self.data)
        text = self.data[start:end].decode(self.encoding)
        prefix = text.encode("utf-8")[:col].decode("utf-8")
        return start + len(prefix.encode(self.encoding))


def constant_text(value):
    if value is None or value is True or value is False or value is ...:
        return {None: "None", True: "True", False: "False", ...: "Ellipsis"}[value]
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, complex):
        return "complex"
    if isinstance(value, str):
        return "str value=" + value.encode("utf-8", "surrogatepass").hex()
    return "bytes value=" + value.hex()


def children(node):
    out = []
    for field in node._fields:
        value = getattr(node, field, None)
        if isinstance(value, ast.AST):
            if not isinstance(value, SKIP):
                out.append(value)
        elif isinstance(value, list):
            out.extend(v for v in value if isinstance(v, ast.AST) and not isinstance(v, SKIP))
    return out


def last_body_end(node, pos):
    """The end of the last statement of a block statement, or None."""
    for field in ("finalbody", "orelse", "handlers", "cases", "body"):
        items = getattr(node, field, None)
        if items:
            last = items[-1]
            if isinstance(last, ast.match_case):
                last = last.body[-1]
            return node_end(last, pos)
    return None


def node_end(node, pos):
    end = pos.offset(node.end_lineno, node.end_col_offset)
    if isinstance(node, BLOCK_STMTS):
        inner = last_body_end(node, pos)
        if inner is not None and inner < end and not pos.data[inner:end].strip(b" \t;"):
            end = inner
    return end


def dump_tree(tree, pos, out):
    stack = [(n, False) for n in reversed(tree.body)]
    while stack:
        node, in_fstring = stack.pop()
        parts = [type(node).__name__]
        positioned = hasattr(node, "lineno") and node.lineno is not None
        literal_part = in_fstring and isinstance(node, ast.Constant)
        spec = in_fstring and isinstance(node, ast.JoinedStr)
        if positioned and not (literal_part or spec or (in_fstring and isinstance(node, ast.FormattedValue))):
            parts.append(str(pos.offset(node.lineno, node.col_offset)))
            parts.append(str(node_end(node, pos)))
        else:
            parts += ["-", "-"]
        if isinstance(node, ast.AnnAssign) and node.simple:
            parts.append("simple")
        for field in IDENT_FIELDS:
            value = getattr(node, field, None)
            if isinstance(value, str) and value:
                parts.append(f"{field}={value}")
            elif field in ("names", "kwd_attrs") and isinstance(value, list):
                parts += [f"{field}={v}" for v in value if isinstance(v, str)]
        if isinstance(node, ast.ImportFrom):
            parts.append(f"level={node.level or 0}")
        if isinstance(node, ast.FormattedValue):
            parts.append(f"conversion={node.conversion}")
        if isinstance(node, ast.Constant):
            parts.append(constant_text(node.value))
            if node.kind == "u":
                parts.append("u")
        ctx = getattr(node, "ctx", None)
        if ctx is not None:
            parts.append(type(ctx).__name__)
        if isinstance(node, ast.comprehension) and node.is_async:
            parts.append("async")
        out.append(" ".join(parts))
        inside = in_fstring or isinstance(node, ast.JoinedStr)
        if isinstance(node, ast.FormattedValue):
            kids = [(node.value, False)] + ([(node.format_spec, True)] if node.format_spec else [])
        else:
            kids = [(k, inside) for k in children(node)]
        stack.extend(reversed(kids))


def dump_file(path):
    out = ["== " + path]
    with open(path, "rb") as f:
        data = f.read()
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError as e:
        out.append("ERROR " + str(e.msg))
        return out
    try:
        tree = ast.parse(data)
    except (SyntaxError, ValueError) as e:
        out.append("ERROR " + str(getattr(e, "msg", e)))
        return out
    dump_tree(tree, Positions(data, encoding), out)
    return out


def main():
    if sys.version_info < (3, 13):
        print(f"note: comparing with Python {sys.version.split()[0]}, not 3.13", file=sys.stderr)
    paths = sys.argv[1:]
    if paths == ["-"]:
        paths = [p.rstrip("\n") for p in sys.stdin]
    w = sys.stdout.write
    for path in paths:
        w("\n".join(dump_file(path)) + "\n")


main()
