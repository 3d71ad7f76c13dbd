#include "graph/ast.hpp"

#include <gtest/gtest.h>

namespace ast {
namespace {

// "A:class:1-3" per definition, joined by spaces.
std::string defs(const std::vector<PyDefinition>& d) {
  std::string out;
  for (const auto& x : d) {
    if (!out.empty()) out += ' ';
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
      out += first ? " " : ", ";
      first = false;
      out += n.name;
      if (n.alias) out += " as " + *n.alias;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(TreeSitterAnalysis, Definitions) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"class A:\n    def __init__(self):\n        def inner(): pass\n    def run(self):\n        pass\n",
       "A:class:1-5 A.run:function:4-5"},
      {"class A:\n    async def __init__(self):\n        pass\n", "A:class:1-3 A.__init__:function:2-3"},
      {"def __init__(): pass\ndef f():\n    def __init__(): pass\n",
       "__init__:function:1-1 f:function:2-3 f.__init__:function:3-3"},
      {"class A:\n    @dec\n    def __init__(self): pass\n    if X:\n        def m(self): pass\n",
       "A:class:1-5 A.m:function:5-5"},
      {"if X:\n    def f(): pass\nelse:\n    class K: pass\n", "f:function:2-2 K:class:4-4"},
      {"@decorator\n@other(1)\ndef f():\n    return 1", "f:function:3-4"},
      {"async def f():\n    async def g(): pass\n", "f:function:1-2 f.g:function:2-2"},
      {"def a():\n    pass\ndef b():\n    x = foo(]\n\ndef c():\n    pass\n",
       "a:function:1-2 b:function:3-4 c:function:6-7"},
  };
  for (const Case& c : cases) {
    auto d = ts_analyze_file(c.source);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(defs(*d), c.want) << c.source;
  }
  auto d = ts_analyze_file("class A:\n    @property\n    def name(self):\n        return 1\n");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)[1].code, "def name(self):\n        return 1");
  EXPECT_EQ((*d)[1].start_line, 3u);
}

TEST(TreeSitterAnalysis, Imports) {
  struct Case {
    const char* path;
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"/r/m.py", "import a.b as c, d\n", "import a.b as c; import d"},
      {"/r/pkg/m.py", "from . import (x as y, z)\n", "from pkg import x as y, z"},
      {"/r/m.py", "from .. import x\n", "from <empty> import x"},
      {"/r/m.py", "from . import x\n", "from <empty> import x"},
      {"/r/m.py", "from ..x import y\n", "from x import y"},
      {"/r/pkg/sub/mod.py", "from ..x import y\n", "from pkg.x import y"},
      {"/elsewhere/m.py", "from .x import y\nfrom a import b\n", "from <none> import y; from a import b"},
      {"/r/m.py", "from m import *\n", "from m import *"},
      {"/r/m.py", "from __future__ import annotations\nimport os\n", "import os"},
      // Breadth first: all imports of one depth before the next.
      {"/r/m.py", "def f():\n    import b\nimport a\ntry:\n    import c\nexcept E:\n    pass\n",
       "import a; import b; import c"},
      {"/r/m.py", "from a.b import (c,  # note\n d as e)\n", "from a.b import c, d as e"},
  };
  for (const Case& c : cases) {
    auto i = ts_find_imports(c.path, "/r", c.source);
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(imports(*i), c.want) << c.source;
  }
}

TEST(TreeSitterAnalysis, FunctionFacts) {
  struct Case {
    const char* code;
    const char* name;
    const char* calls;
    const char* imports;
  };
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
    const char* name = "C";
  };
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
    EXPECT_EQ(resolve_relative_import(c.path, "/r/", c.level, c.module), c.want) << c.path << " " << c.level;
  }
  EXPECT_EQ(path_below("/r/a.py", "/r"), "a.py");
  EXPECT_EQ(path_below("/rx/a.py", "/r"), std::nullopt);
  EXPECT_EQ(path_below("/r", "/r/"), "");
  EXPECT_EQ(path_below("rel/a.py", "rel"), "a.py");
  EXPECT_EQ(path_below("a.py", "/r"), std::nullopt);
}

TEST(PythonAnalysis, FallbackNotesAreCountedAndLimited) {
  PARSER_FALLBACKS = 0;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 7; ++i) note_parser_fallback("analyze_file", "/r/x.py", support::Error("ruff: bad"));
  const std::string err = testing::internal::GetCapturedStderr();
  std::string want;
  for (int i = 0; i < 5; ++i) {
    want += "[python-parser] analyze_file via ruff failed on /r/x.py: ruff: bad; falling back to tree-sitter\n";
  }
  want += "[python-parser] further fallback warnings suppressed (use --quiet to silence)\n";
  EXPECT_EQ(err, want);
  EXPECT_EQ(PARSER_FALLBACKS.load(), 7u);
  PARSER_FALLBACKS = 0;
}

}  // namespace
}  // namespace ast
