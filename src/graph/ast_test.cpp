/*
 * Tests the Python source analysis, which has two back-ends: a Python parser, and tree-sitter.
 * Each entry point takes a `tree_sitter_only` flag. When it is false, the parser is tried first,
 * and a rejection is recorded in a `FallbackNotes` before tree-sitter is used. When it is true,
 * only tree-sitter runs. Small helpers turn definitions, imports and call lists into one-line
 * strings, so that each case can compare its result with a single expected text. The later tests
 * read every file of the installed Python standard library in parallel, and check that the two
 * back-ends agree and that facts read from a whole file's tree match those read from each
 * definition alone.
 */
#include "graph/ast.hpp"

#include <gtest/gtest.h>

namespace ast {
namespace {

// "A:class:1-3" per definition, joined by spaces.
std::string defs(const std::vector<PyDefinition>& d) {
  std::string out;
  for (const auto& x : d) {
    // The separator goes only before the second and later entries, so an empty vector renders as
    // "".
    if (!out.empty()) out += ' ';
    // Any kind other than `Class` is rendered as a function.
    out += x.name + (x.kind == DefinitionKind::Class ? ":class:" : ":function:") + std::to_string(x.start_line) +
           "-" + std::to_string(x.end_line);
  }
  return out;
}

// "a.b as c" / "from m import x as y, z" / "from <none> import x", joined by "; ".
std::string imports(const std::vector<PyImport>& v) {
  std::string out;
  for (const auto& i : v) {
    if (!out.empty()) out += "; ";
    if (!i.is_from) {
      out += "import " + i.module.value_or("<none>");
      if (i.alias) out += " as " + *i.alias;
      continue;
    }
    out += "from " + (i.module ? (i.module->empty() ? "<empty>" : *i.module) : "<none>") + " import";
    bool first = true;
    for (const auto& n : i.names) {
      // The first name is preceded by a space, and each later one by ", ".
      out += first ? " " : ", ";
      first = false;
      out += n.name;
      if (n.alias) out += " as " + *n.alias;
    }
  }
  return out;
}

// Space-separated, and "" for an empty vector; used for call and base lists.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(PythonAnalysis, DefinitionsOnBothBackEnds) {
  // Shared by every case and both back-ends, so the count checked after the loop covers the whole
  // table.
  FallbackNotes notes;
  struct Case {
    const char* source;
    const char* want;
  };
  // The expectations show several rules. A plain `__init__` directly in a class is left out, and
  // so is everything inside it; an async or decorated one behaves differently (cases two and
  // three). A top-level or nested `__init__` is kept. A decorated definition starts on its `def`
  // line. Nested names are joined with ".". Definitions under compound statements belong to the
  // enclosing scope.
  const Case cases[] = {
      {"class A:\n    def __init__(self):\n        def inner(): pass\n    def run(self):\n        pass\n",
       "A:class:1-5 A.run:function:4-5"},
      {"class A:\n    async def __init__(self):\n        pass\n", "A:class:1-3 A.__init__:function:2-3"},
      {"class A:\n    @dec\n    def __init__(self): pass\n", "A:class:1-3"},
      {"def __init__(): pass\ndef f():\n    def __init__(): pass\n",
       "__init__:function:1-1 f:function:2-3 f.__init__:function:3-3"},
      {"class A:\n    if X:\n        def m(self): pass\nif Y:\n    def f(): pass\nelse:\n    class K: pass\n",
       "A:class:1-3 A.m:function:3-3 f:function:5-5 K:class:7-7"},
      {"@decorator\n@other(1)\ndef f():\n    return 1", "f:function:3-4"},
      {"async def f():\n    async def g(): pass\n", "f:function:1-2 f.g:function:2-2"},
      {"for x in y:\n    def a(): pass\nelse:\n    class B: pass\nwhile z:\n    pass\nelse:\n    def c(): pass\n"
       "with w:\n    def d(): pass\ntry:\n    def e(): pass\nexcept E:\n    def g(): pass\nelse:\n    def h(): pass\n"
       "finally:\n    def i(): pass\nmatch v:\n    case 1:\n        def j(): pass\n",
       "a:function:2-2 B:class:4-4 c:function:8-8 d:function:10-10 e:function:12-12 g:function:14-14 "
       "h:function:16-16 i:function:18-18 j:function:21-21"},
      // A syntax error: the parser's text goes to tree-sitter, which
      // recovers the definitions around it.
      {"def a():\n    pass\ndef b():\n    x = foo(]\n\ndef c():\n    pass\n",
       "a:function:1-2 b:function:3-4 c:function:6-7"},
  };
  for (const Case& c : cases) {
    for (const bool tree_sitter_only : {false, true}) {
      // Captured so that the fallback warning from the syntax-error case does not reach the test
      // output.
      testing::internal::CaptureStderr();
      auto d = analyze_file(tree_sitter_only, "/r/m.py", c.source, notes);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(defs(*d), c.want) << (tree_sitter_only ? "tree-sitter: " : "parser: ") << c.source;
    }
  }
  // Only the syntax-error case, on the parser pass, falls back. Tree-sitter-only calls record no
  // notes.
  EXPECT_EQ(notes.count(), 1u);
  // A definition's text starts at its keyword; tree-sitter's ends after a
  // trailing comment.
  const char* method = "class A:\n    @property\n    def name(self):\n        return 1  # note\n";
  for (const bool tree_sitter_only : {false, true}) {
    auto d = analyze_file(tree_sitter_only, "/r/m.py", method, notes);
    ASSERT_TRUE(d.ok());
    // Index 1 is the method, because the class comes first at index 0.
    EXPECT_EQ((*d)[1].code,
              tree_sitter_only ? "def name(self):\n        return 1  # note" : "def name(self):\n        return 1");
    EXPECT_EQ((*d)[1].start_line, 3u);
  }
}

// Each case: the source, what the Python parser gives, and what tree-sitter
// gives when that differs (nullptr: the same).
TEST(PythonAnalysis, ImportsOnBothBackEnds) {
  // Unused by the assertions here; it only satisfies the signature of `find_imports`.
  FallbackNotes notes;
  struct Case {
    const char* path;
    const char* source;
    const char* want;
    const char* tree_sitter = nullptr;
  };
  const Case cases[] = {
      {"/r/m.py", "import a.b as c, d\n", "import a.b as c; import d"},
      {"/r/pkg/m.py", "from . import (x as y, z)\n", "from pkg import x as y, z"},
      {"/r/m.py", "from . import x\n", "from <empty> import x"},
      {"/r/m.py", "from .. import x\n", "from <none> import x", "from <empty> import x"},
      {"/r/m.py", "from ..x import y\n", "from x import y"},
      {"/r/pkg/sub/mod.py", "from ..x import y\n", "from pkg.x import y"},
      {"/elsewhere/m.py", "from .x import y\nfrom a import b\n", "from <none> import y; from a import b"},
      {"/r/m.py", "from m import *\n", "from m import *"},
      {"/r/m.py", "from a.b import (c,  # note\n d as e)\n", "from a.b import c, d as e"},
      {"/r/m.py", "from __future__ import annotations\nimport os\n", "from __future__ import annotations; import os",
       "import os"},
      // Breadth first: all imports of one depth before the next.
      {"/r/m.py", "def f():\n    import b\nimport a\ntry:\n    import c\nexcept E:\n    import d\n",
       "import a; import b; import c; import d"},
      {"/r/m.py", "if x:\n    if y:\n        import deep\nimport top\nclass C:\n    import mid\n",
       "import top; import mid; import deep"},
  };
  for (const Case& c : cases) {
    for (const bool tree_sitter_only : {false, true}) {
      auto i = find_imports(tree_sitter_only, c.path, "/r", c.source, notes);
      ASSERT_TRUE(i.ok());
      // The tree-sitter expectation is used only when the case gives one; otherwise both back-ends
      // must produce `want`.
      const char* want = tree_sitter_only && c.tree_sitter ? c.tree_sitter : c.want;
      EXPECT_EQ(imports(*i), want) << (tree_sitter_only ? "tree-sitter: " : "parser: ") << c.source;
    }
  }
}

TEST(TreeSitterAnalysis, FunctionFacts) {
  struct Case {
    const char* code;
    const char* name;
    const char* calls;
    const char* imports;
  };
  // Calls are recorded by the last name of the callee, so `self.save()` gives "save". Calls inside
  // nested functions are left out, while annotations, defaults and decorators are read. Only
  // imports in the function's own body count: `sys`, under an `if`, is missing. An unknown name
  // gives empty facts. Calls in an `except` clause's expression are included.
  const Case cases[] = {
      {"def f(self, x):\n    self.save()\n    log(x)\n    def inner():\n        other()\n", "f", "save log", ""},
      {"def f(x: Factory() = make()) -> Ret():\n    pass\n", "f", "Factory make Ret", ""},
      {"@app.route(x)\n@wraps(f)\ndef f():\n    a.b(c.d())\n", "f", "route wraps b d route wraps", ""},
      {"@a([x.y])\ndef f(): pass\n", "f", "a y a", ""},
      {"def f():\n    import os\n    if x:\n        import sys\n    from . import y\n", "f", "", "import os; from <empty> import y"},
      {"def g(): pass\n", "f", "", ""},
      {"class C:\n    def f(self):\n        go()\n", "f", "go", ""},
      {"def f():\n    try:\n        pass\n    except make_err() as e:\n        print(e)\n", "f", "make_err print", ""},
  };
  for (const Case& c : cases) {
    // Reads the definition named `name` out of `code`, with "/r/m.py" and "/r" used for resolving
    // relative imports.
    const FunctionFacts f = ts_analyze_invokes(c.code, c.name, "/r/m.py", "/r");
    EXPECT_EQ(join(f.calls), c.calls) << c.code;
    EXPECT_EQ(imports(f.imports), c.imports) << c.code;
  }
}

TEST(TreeSitterAnalysis, ClassFacts) {
  struct Case {
    const char* code;
    const char* calls;
    const char* bases;
    const char* imports;
    // Defaults to "C", so only the last case, which asks for a class that is absent, has to set
    // it.
    const char* name = "C";
  };
  // Bases keep plain names and the last part of a dotted name. Subscripted and keyword entries are
  // dropped, so `Generic[T]` and `metaclass=Meta` give nothing. The calls come from decorators and
  // from `__init__`, including functions nested in it such as `cb`. Other methods are ignored.
  // Imports come from the class body and `__init__`. An async `__init__` is skipped in favour of
  // the plain one, whose default `make()` counts.
  const Case cases[] = {
      {"class C(Base, pkg.Mixin, Generic[T], metaclass=Meta):\n    pass\n", "", "Base Mixin", ""},
      {"class C:\n    def __init__(self):\n        self.x = Foo()\n        def cb():\n            bar()\n", "Foo bar", "",
       ""},
      {"@register\n@x.y.z(1)\nclass C:\n    import os\n    def run(self):\n        ignored()\n", "register z y", "",
       "import os"},
      {"class C:\n    async def __init__(self):\n        skipped()\n    def __init__(self, a=make()):\n"
       "        import json\n        go(a)\n",
       "make go", "", "import json"},
      {"class C:\n    @deco\n    def __init__(self):\n        run()\n", "deco run", "", ""},
      {"class D: pass\n", "", "", "", "X"},
  };
  for (const Case& c : cases) {
    const ClassFacts f = ts_analyze_init(c.code, c.name, "/r/m.py", "/r");
    EXPECT_EQ(join(f.calls), c.calls) << c.code;
    EXPECT_EQ(join(f.bases), c.bases) << c.code;
    EXPECT_EQ(imports(f.imports), c.imports) << c.code;
  }
}

TEST(PythonAnalysis, RelativeImports) {
  struct Case {
    const char* path;
    uint32_t level;
    std::optional<std::string_view> module;
    std::optional<std::string> want;
  };
  // The level counts dots: 1 stays in the file's package and each extra level climbs one
  // directory. With a module, climbing to or past the root gives the module alone (levels 3 and 4
  // give "x"). Without one, reaching the root exactly gives "" and going past it gives nullopt. A
  // path outside the root gives nullopt. A backslash acts as a separator, and "./" is ignored.
  const Case cases[] = {
      {"/r/pkg/sub/mod.py", 1, "x", "pkg.sub.x"}, {"/r/pkg/sub/mod.py", 1, std::nullopt, "pkg.sub"},
      {"/r/pkg/sub/mod.py", 2, "x", "pkg.x"},     {"/r/pkg/sub/mod.py", 3, "x", "x"},
      {"/r/pkg/sub/mod.py", 3, std::nullopt, ""}, {"/r/pkg/sub/mod.py", 4, "x", "x"},
      {"/r/pkg/sub/mod.py", 4, std::nullopt, std::nullopt},
      {"/r/pkg/mod.py", 1, std::nullopt, "pkg"},  {"/r/mod.py", 1, std::nullopt, ""},
      {"/r/mod.py", 2, std::nullopt, std::nullopt}, {"/r/mod.py", 2, "x", "x"},
      {"/other/mod.py", 1, "x", std::nullopt},    {"/r/pkg\\sub/mod.py", 1, "a.b", "pkg.sub.a.b"},
      {"/r/./pkg/mod.py", 1, std::nullopt, "pkg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_relative_import(c.path, "/r", c.level, c.module), c.want) << c.path << " " << c.level;
    // A trailing slash on the root must not change any result.
    EXPECT_EQ(resolve_relative_import(c.path, "/r/", c.level, c.module), c.want) << c.path << " " << c.level;
  }
  EXPECT_EQ(path_below("/r/a.py", "/r"), "a.py");
  // The prefix has to end at a component boundary, so "/rx" is not below "/r".
  EXPECT_EQ(path_below("/rx/a.py", "/r"), std::nullopt);
  EXPECT_EQ(path_below("/r", "/r/"), "");
  EXPECT_EQ(path_below("rel/a.py", "rel"), "a.py");
  // A relative path is never below an absolute root.
  EXPECT_EQ(path_below("a.py", "/r"), std::nullopt);
}

TEST(PythonAnalysis, FallbackNotesAreCountedAndLimited) {
  FallbackNotes notes;
  testing::internal::CaptureStderr();
  // Seven failures for the same file and stage.
  for (int i = 0; i < 7; ++i) notes.note("analyze_file", "/r/x.py", support::Error("ruff: bad"));
  const std::string err = testing::internal::GetCapturedStderr();
  std::string want;
  // Only the first five notes are printed, followed by one suppression line. `count()` still
  // counts all seven.
  for (int i = 0; i < 5; ++i) {
    want += "[python-parser] analyze_file via ruff failed on /r/x.py: ruff: bad; falling back to tree-sitter\n";
  }
  want += "[python-parser] further fallback warnings suppressed (use --quiet to silence)\n";
  EXPECT_EQ(err, want);
  EXPECT_EQ(notes.count(), 7u);
}

}  // namespace
}  // namespace ast

namespace ast {
namespace {

TEST(PythonParserAnalysis, Facts) {
  FallbackNotes notes;
  struct Case {
    bool is_class;
    const char* code;
    const char* name;
    const char* calls;
    const char* bases;
    const char* imports;
  };
  // The parser's rules differ from tree-sitter's in several ways. Annotations are not read, so
  // only "make" is found. Names listed under an `except` clause or a match guard are not read.
  // Each decorator is counted once, and even a decorator that is not a call adds a name, as
  // `@plain` shows. In the last class case, calls come out by depth: "a d" before "b c".
  const Case cases[] = {
      {false, "def f(self, x):\n    self.save()\n    log(x)\n    def inner():\n        other()\n", "f", "save log", "", ""},
      {false, "def f(x: Factory() = make()) -> Ret():\n    pass\n", "f", "make", "", ""},
      {false, "@app.route(x)\n@wraps(f)\n@a(x.y)\n@b([x.y])\n@c.d.e\n@plain\ndef f():\n    a.b(c.d())\n", "f",
       "route wraps a y b e d plain b d", "", ""},
      {false, "def f():\n    if x:\n        import os\n    import sys\n", "f", "", "", "import sys"},
      {false, "def g(): pass\n", "f", "", "", ""},
      {false, "class C:\n    def f(self):\n        go()\n", "f", "go", "", ""},
      {false, "def f():\n    try:\n        pass\n    except make_err() as e:\n        print(e)\n", "f", "print", "", ""},
      {false, "def f(a=1, *, k=kw()):\n    match v:\n        case 1 if guard():\n            hit()\n", "f",
       "kw hit", "", ""},
      {true, "class C(Base, pkg.Mixin, Generic[T], metaclass=Meta):\n    pass\n", "C", "", "Base Mixin", ""},
      {true, "class C:\n    def __init__(self):\n        self.x = Foo()\n        def cb():\n            bar()\n", "C",
       "Foo bar", "", ""},
      {true, "@register\nclass C:\n    import os\n    def run(self):\n        ignored()\n", "C", "register", "", "import os"},
      {true, "class C:\n    async def __init__(self):\n        skipped()\n    def __init__(self, a=make()):\n"
             "        import json\n        go(a)\n",
       "C", "make go", "", "import json"},
      {true, "class C:\n    def __init__(self):\n        a(b(c()))\n        d()\n", "C", "a d b c", "", ""},
  };
  for (const Case& c : cases) {
    if (c.is_class) {
      // Parser first (`false`); notes would record any fallback.
      const ClassFacts f = analyze_init(false, c.code, c.name, "/r/m.py", "/r", notes);
      EXPECT_EQ(join(f.calls), c.calls) << c.code;
      EXPECT_EQ(join(f.bases), c.bases) << c.code;
      EXPECT_EQ(imports(f.imports), c.imports) << c.code;
    } else {
      const FunctionFacts f = analyze_invokes(false, c.code, c.name, "/r/m.py", "/r", notes);
      EXPECT_EQ(join(f.calls), c.calls) << c.code;
      EXPECT_EQ(imports(f.imports), c.imports) << c.code;
    }
  }
}

TEST(PythonParserAnalysis, RejectedTextFallsBackToTreeSitter) {
  FallbackNotes notes;
  // The Python 2 `print` statement is rejected by the parser but read by tree-sitter.
  const char* py2 = "import os\nprint 'hello'\ndef f():\n    pass\n";
  testing::internal::CaptureStderr();
  auto d = analyze_file(false, "/r/old.py", py2, notes);
  auto i = find_imports(false, "/r/old.py", "/r", py2, notes);
  const ClassFacts c = analyze_init(false, "class C(B):\n    print 'x'\n", "C", "/r/old.py", "/r", notes);
  // Valid text with an absent name: the result is empty, and the parser does not fall back.
  const FunctionFacts none = analyze_invokes(false, "def g(): pass\n", "missing", "/r/old.py", "/r", notes);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(defs(*d), "f:function:3-4");
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(imports(*i), "import os");
  EXPECT_EQ(join(c.bases), "B");
  EXPECT_TRUE(none.calls.empty());
  // Three fallbacks: `analyze_file`, `find_imports` and `analyze_init`; `analyze_invokes` adds
  // none.
  EXPECT_EQ(notes.count(), 3u);
  // Each warning names the stage and the path, then the parser's error text, then "; falling back
  // to tree-sitter".
  const std::string head = "[python-parser] analyze_file via ruff failed on /r/old.py: ruff: ";
  ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
  EXPECT_NE(err.find("; falling back to tree-sitter\n[python-parser] find_imports via ruff failed on /r/old.py: "),
            std::string::npos);
  EXPECT_NE(err.find("\n[python-parser] analyze_init via ruff failed on /r/old.py: "), std::string::npos);

  // Tree-sitter-only mode never warns and never records a note.
  FallbackNotes tree_sitter_notes;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(analyze_file(true, "/r/old.py", py2, tree_sitter_notes).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tree_sitter_notes.count(), 0u);
}

// Statement lists and attribute chains nest without bound in the parser's
// tree; the walks over it keep their own stacks.
TEST(PythonParserAnalysis, UnboundedChainsDoNotExhaustTheStack) {
  FallbackNotes notes;
  std::string body = "def f():\n    if a:\n        pass\n";
  // A million `elif` branches make a very long chain in the parser's tree.
  for (int i = 0; i < 1000000; ++i) body += "    elif b:\n        g()\n";
  body += "    else:\n        def inner():\n            pass\n";
  auto d = analyze_file(false, "/r/chain.py", body, notes);
  ASSERT_TRUE(d.ok());
  // Only `f` and `f.inner`, the second inside the final `else`.
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].name, "f.inner");
  const FunctionFacts facts = analyze_invokes(false, body, "inner", "/r/chain.py", "/r", notes);
  EXPECT_TRUE(facts.calls.empty());
  // One `g()` per `elif` branch, so exactly 1,000,000 calls; `inner`'s body adds none.
  const FunctionFacts outer = analyze_invokes(false, body, "f", "/r/chain.py", "/r", notes);
  EXPECT_EQ(outer.calls.size(), 1000000u);

  std::string attr = "@a";
  // A decorator with a million-part attribute chain.
  for (int i = 0; i < 1000000; ++i) attr += ".b";
  auto decorated = analyze_file(false, "/r/attr.py", attr + "\ndef h():\n    pass\n", notes);
  ASSERT_TRUE(decorated.ok());
  EXPECT_EQ(defs(*decorated), "h:function:2-3");
  // The parser accepted all of these texts, so nothing fell back.
  EXPECT_EQ(notes.count(), 0u);
}

// Text nested deeper than any real source is refused by the tree-sitter
// back-end (its runtime corrupts memory on such trees); shallower nesting and
// deep brackets are read as usual.
TEST(TreeSitterAnalysis, AbsurdBlockNestingGivesNoTree) {
  FallbackNotes notes;
  // Line i is indented i spaces and opens `def f<i>`, so each definition nests inside the one
  // before, with `pass` at the deepest level.
  const auto nested_defs = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += std::string(i, ' ') + "def f" + std::to_string(i) + "():\n";
    return text + std::string(depth, ' ') + "pass\n";
  };
  // Tree-sitter-only mode, so a refusal shows up as an error rather than a fallback.
  auto deep = analyze_file(true, "/r/deep.py", nested_defs(5000), notes);
  EXPECT_FALSE(deep.ok());
  EXPECT_FALSE(find_imports(true, "/r/deep.py", "/r", "import os\n" + nested_defs(5000), notes).ok());
  // Forty levels are read normally and give forty definitions.
  auto fine = analyze_file(true, "/r/fine.py", nested_defs(40), notes);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->size(), 40u);
  // Ten thousand nested brackets do not trigger the refusal that deep blocks do.
  auto brackets = analyze_file(true, "/r/b.py", "x = " + std::string(10000, '[') + std::string(10000, ']') +
                                                    "\ndef g():\n    pass\n", notes);
  ASSERT_TRUE(brackets.ok());
  EXPECT_EQ(defs(*brackets), "g:function:2-3");
}

}  // namespace
}  // namespace ast

#include <tbb/parallel_for.h>

#include <filesystem>
#include <set>

#include "python/python_syntax.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace ast {
namespace {

// Both back-ends find the same definitions and imports in every file of the
// installed standard library that both read without a syntax error. Known
// differences: tree-sitter's definition text runs to the end of its node
// (trailing comments and a closing ";" included), it does not report `from __future__`
// imports, and it takes names as written (a line continuation included).
TEST(BackEnds, AgreeOnTheStandardLibrary) {
  // The standard library's directory is asked of `python3`, whose output ends with a newline that
  // is stripped below.
  const auto out = process::run({"python3", "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"}, {});
  ASSERT_TRUE(out.ok());
  std::string lib = out->out;
  while (!lib.empty() && lib.back() == '\n') lib.pop_back();
  std::vector<std::string> paths;
  std::error_code ec;
  // The `error_code` overloads keep unreadable entries from throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(lib, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Third-party packages are skipped, so only the standard library is compared.
    if (it->is_directory(ec) && it->path().filename() == "site-packages") it.disable_recursion_pending();
    if (it->is_regular_file(ec) && it->path().extension() == ".py") paths.push_back(it->path().string());
  }
  ASSERT_GT(paths.size(), 1000u);
  // One slot per file, so each parallel task writes only its own entry.
  std::vector<std::string> problems(paths.size());
  std::atomic<size_t> compared{0};
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t k) {
    auto source = files::read_file(paths[k]);
    // Files that cannot be read, or are not UTF-8, are skipped without counting.
    if (!source || !text::is_valid_utf8(*source)) return;  // the build reads UTF-8 files only
    auto tree = parse_python_module(*source);
    // Only files both back-ends accept are compared.
    if (!tree || ts_has_syntax_errors(*source)) return;
    ++compared;
    std::string& problem = problems[k];
    const auto py = py_definitions(*tree, *source);
    const auto ts = ts_analyze_file(*source);
    if (!ts.ok() || ts->size() != py.size()) {
      problem = "definition count";
      return;
    }
    for (size_t i = 0; i < py.size(); ++i) {
      const PyDefinition& p = py[i];
      const PyDefinition& t = (*ts)[i];
      // Names, kinds and start lines must match, and tree-sitter's text must begin with the
      // parser's.
      if (p.name != t.name || p.kind != t.kind || p.start_line != t.start_line || !t.code.starts_with(p.code)) {
        problem = "definition " + p.name;
        return;
      }
      // What tree-sitter adds is a closing ";", comments and blank space.
      std::string_view rest = std::string_view(t.code).substr(p.code.size());
      // At most one ";" is allowed directly after the parser's text.
      if (rest.starts_with(";")) rest.remove_prefix(1);
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, nl));
        // Any leftover line that is neither blank nor a comment marks the definition.
        if (!line.empty() && !line.starts_with("#")) problem = "definition text " + p.name;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
    // Aliases are marked with "@" so that an aliased name cannot render the same as two plain
    // ones.
    const auto render = [](const PyImport& i) {
      std::string s = i.is_from ? "from " : "import ";
      s += i.module.value_or("<none>");
      if (i.alias) s += " as " + *i.alias;
      for (const auto& n : i.names) s += " " + n.name + (n.alias ? "@" + *n.alias : "");
      return s;
    };
    // Multisets compare without regard to order while still counting duplicates.
    std::multiset<std::string> a, b;
    for (const auto& i : py_imports(*tree, paths[k], lib)) {
      // `__future__` imports are dropped from the parser's side, because tree-sitter does not
      // report them.
      if (!(i.is_from && i.module == "__future__")) a.insert(render(i));
    }
    const auto ts_imports = ts_find_imports(paths[k], lib, *source);
    for (const auto& i : ts_imports.value()) b.insert(render(i));
    // Any tree-sitter name containing a backslash comes from a line continuation; such files are
    // not compared.
    const bool written_with_continuation = std::any_of(b.begin(), b.end(), [](const std::string& s) {
      return s.find('\\') != std::string::npos;
    });
    if (a != b && !written_with_continuation) problem = "imports";
  });
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(problems[k], "") << paths[k];
  // Guards against the skips above quietly emptying the comparison.
  EXPECT_GT(compared.load(), 1000u);
}

// The facts read from a file's tree are those that parsing each
// definition's own text gives, on both back-ends.
TEST(BackEnds, FileTreesGiveEachDefinitionsFacts) {
  const auto out = process::run({"python3", "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"}, {});
  ASSERT_TRUE(out.ok());
  std::string lib = out->out;
  while (!lib.empty() && lib.back() == '\n') lib.pop_back();
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(lib, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && it->path().filename() == "site-packages") it.disable_recursion_pending();
    if (it->is_regular_file(ec) && it->path().extension() == ".py") paths.push_back(it->path().string());
  }
  // All five fact lists joined with "|", so a single string compare covers function and class
  // facts together.
  const auto render = [](const DefinitionAnalysis& a) {
    std::string s = join(a.function.calls) + "|" + imports(a.function.imports) + "|" + join(a.cls.calls) + "|" +
                    join(a.cls.bases) + "|" + imports(a.cls.imports);
    return s;
  };
  std::vector<std::string> problems(paths.size());
  std::atomic<size_t> reused{0};
  // The same check runs once for the parser and once for tree-sitter only.
  for (const bool tree_sitter_only : {false, true}) {
    tbb::parallel_for(size_t{0}, paths.size(), [&](size_t k) {
      auto source = files::read_file(paths[k]);
      if (!source || !text::is_valid_utf8(*source)) return;
      const FileAnalysis file = analyze_source(tree_sitter_only, paths[k], lib, *source, Wanted{true, false, true});
      // Files whose definitions could not be read are skipped.
      if (!file.definitions.ok()) return;
      const auto& defs = *file.definitions;
      // Facts must run parallel to definitions, one slot per definition.
      if (file.facts.size() != defs.size()) {
        problems[k] = "fact count";
        return;
      }
      for (size_t i = 0; i < defs.size(); ++i) {
        // A slot with no facts is neither counted nor compared.
        if (!file.facts[i]) continue;
        ++reused;
        // This keeps the part after the last dot: "A.run" gives "run". For "f", `rfind` returns
        // npos, and npos + 1 wraps to 0, so the whole name is kept.
        const std::string name = defs[i].name.substr(defs[i].name.rfind('.') + 1);
        // Re-analyses the definition's own text alone, as a function when its kind is `Function`
        // and otherwise as a class.
        const DefinitionAnalysis alone = analyze_definition(
            tree_sitter_only, defs[i].kind == DefinitionKind::Function, defs[i].code, name, paths[k], lib);
        if (alone.parser_error || render(alone) != render(*file.facts[i])) {
          problems[k] = std::string(tree_sitter_only ? "tree-sitter " : "parser ") + defs[i].name;
          return;
        }
      }
    });
  }
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(problems[k], "") << paths[k];
  // Requires that a large number of definitions were actually compared.
  EXPECT_GT(reused.load(), 50000u);
}

// The tree-sitter runtime keeps a node's child count in 16 bits, and a node
// of 65,536 children or more corrupts its heap. Texts that could give one
// (long runs of comments, of tokens an error leaves unreduced, of nested
// blocks however they are indented) are refused as if they gave no tree,
// on both back-ends; a large text of ordinary Python is still read.
TEST(TreeSitterAnalysis, TextsThatCouldOverflowANodeGiveNoTree) {
  FallbackNotes notes;
  // Concatenates `piece` n times.
  const auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string tab_nested;  // indented with tabs and spaces: 8 columns per tab
  for (size_t i = 0; i < 14000; ++i) {
    // Line i is indented i columns, as i/8 tabs and i%8 spaces; for example, i = 19 gives two tabs
    // and three spaces.
    tab_nested += std::string(i / 8, '\t') + std::string(i % 8, ' ') + "def f" + std::to_string(i) + "():\n";
  }
  struct Case {
    const char* what;
    std::string text;
  };
  // Each run of 70,000 exceeds the 65,536 limit, and the 14,000 tab-indented levels nest blocks.
  const Case refused[] = {
      {"comments only", repeat("# c\n", 70000)},
      {"comments before code", repeat("# c\n", 70000) + "def f():\n    pass\n"},
      {"comments in a body", "def f():\n    x = 1\n" + repeat("    # c\n", 70000) + "    y = 2\n"},
      {"unfinished assignments", repeat("a =\n", 70000)},
      {"a stray bracket, then names", ")\n" + repeat("a ", 70000) + "\n"},
      {"keywords", repeat("if ", 70000) + "\n"},
      {"nested blocks indented with tabs", tab_nested},
  };
  for (const Case& c : refused) {
    // Both modes run: tree-sitter-only, and parser first.
    for (const bool tree_sitter_only : {true, false}) {
      testing::internal::CaptureStderr();
      const auto definitions = analyze_file(tree_sitter_only, "/r/x.py", c.text, notes);
      const auto found = find_imports(tree_sitter_only, "/r/x.py", "/r", c.text, notes);
      (void)testing::internal::GetCapturedStderr();
      // The Python parser reads what it accepts; tree-sitter reads none of it.
      if (tree_sitter_only || !parse_python_module(c.text).ok()) {
        EXPECT_FALSE(definitions.ok()) << c.what;
        EXPECT_FALSE(found.ok()) << c.what;
      }
    }
    // The invoke analysis gives no calls for any refused text.
    EXPECT_TRUE(ts_analyze_invokes(c.text, "f", "/r/x.py", "/r").calls.empty()) << c.what;
  }
  // 30,000 ordinary lines, each with a trailing comment, then the import and `f`.
  const std::string large = repeat("x = [1, 2, 3]  # c\n", 30000) + "import os\ndef f():\n    g()\n";
  const auto definitions = analyze_file(true, "/r/x.py", large, notes);
  ASSERT_TRUE(definitions.ok());
  EXPECT_EQ(defs(*definitions), "f:function:30002-30003");
  EXPECT_EQ(join(ts_analyze_invokes(large, "f", "/r/x.py", "/r").calls), "g");
}

}  // namespace
}  // namespace ast
