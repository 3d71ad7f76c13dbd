/*
 * Checks extract_docs, the pass that adds "documents" edges from documentation files to Python
 * files. A table of cases each sets up Python files and other files, then gives the count the pass
 * should return and the edge lines it should add. Two further tests cover the cap on edges per
 * file, and nodes that already exist together with the stored code text.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(DocsPass, ReferencesResolveThroughDottedNames) {
  // Each case lists Python files, other files, the expected count and the expected edge lines.
  // Together they show that a dotted name drops trailing components until it names a module, and
  // that a package's __init__.py beats a module of the same name. A trailing run takes the first
  // file in byte order. Directive names come before other references. Two roles naming one module
  // give one edge, while a role plus repeated literals give two.
  const std::vector<PassCase> cases = {
      {"automodule",
       {{"pkg/mod.py", ""}, {"docs/conf.py", ""}},
       {{"docs/api.rst", ".. automodule:: pkg.mod\n"}},
       1,
       {"docs -contains-> docs/api.rst", "docs/api.rst -documents-> pkg/mod.py"}},
      {"autoclass retries without its last component",
       {{"pkg/mod.py", ""}},
       {{"api.rst", ".. autoclass:: pkg.mod.Widget\n"}},
       1,
       {"api.rst -documents-> pkg/mod.py"}},
      {"a directive name without a dot, and one on the next line",
       {{"pkg/__init__.py", ""}, {"members.py", ""}},
       {{"api.rst", ".. automodule:: pkg\n.. autofunction::\n   :members:\n"}},
       1,
       {"api.rst -documents-> pkg/__init__.py"}},
      {"roles",
       {{"pkg/mod.py", ""}},
       {{"api.rst", "See :func:`~pkg.mod.run` and :meth:`pkg.mod.Widget.draw` and :func:`run`.\n"}},
       1,
       {"api.rst -documents-> pkg/mod.py"}},
      {"a trailing run of components",
       {{"src/pkg/mod.py", ""}, {"tools/os.py", ""}},
       {{"README.md", "Use ``mod.render`` or ``os.path``, not ``a.b`` or ``name``.\n"}},
       1,
       {"README.md -documents-> src/pkg/mod.py", "README.md -documents-> tools/os.py"}},
      {"a package wins over a module of the same name",
       {{"pkg.py", ""}, {"pkg/__init__.py", ""}},
       {{"a.md", "``pkg.x``\n"}},
       1,
       {"a.md -documents-> pkg/__init__.py"}},
      {"the first file of a trailing run in byte order",
       {{"b/util.py", ""}, {"a/util.py", ""}},
       {{"a.md", "``util.x``\n"}},
       1,
       {"a.md -documents-> a/util.py"}},
      {"parallel edges for two references, one for a repeated one",
       {{"pkg/mod.py", ""}},
       {{"a.md", ":mod:`pkg.mod` ``pkg.mod.run`` ``pkg.mod.run`` ``pkg.mod.run``\n"}},
       1,
       {"a.md -documents-> pkg/mod.py", "a.md -documents-> pkg/mod.py"}},
      {"directive names first, automethod adds nothing",
       {{"a/xy.py", ""}, {"b/y.py", ""}, {"c/z.py", ""}},
       {{"a.rst", "``a.xy`` .. automethod:: c.z.m\n.. autofunction:: b.y.f\n"}},
       1,
       {"a.rst -documents-> b/y.py", "a.rst -documents-> a/xy.py"}},
      {"files of earlier passes and other documents",
       {{"web/x.py", ""}},
       {{"a.md", "``web.app.js`` ``b.md``\n"}, {"b.md", "text"}},
       2,
       {}},
      {"a role with a title", {{"pkg/mod.py", ""}}, {{"a.md", ":mod:`Title <pkg.mod>`\n"}}, 1, {}},
      {"empty files get no node", {}, {{"notes.txt", ""}, {"docs/empty.md", ""}}, 0, {}},
      {"a reference after the scan limit",
       {{"pkg/mod.py", ""}},
       {{"a.md", std::string(9995, ' ') + "``pkg.mod``"}},
       1,
       {}},
      {"a reference after the node limit is still seen",
       {{"pkg/mod.py", ""}},
       {{"a.md", std::string(5000, ' ') + "``pkg.mod``"}},
       1,
       {"a.md -documents-> pkg/mod.py"}},
  };
  testrepo::check_cases(extract_docs, cases);
}

// Twelve literals name twelve different modules, but only the first ten, in text order, become
// edges.
TEST(DocsPass, AtMostTenEdgesPerFile) {
  testrepo::Files python;
  std::string text;
  for (int i = 0; i < 12; ++i) {
    python.emplace_back("m" + std::to_string(i) + "/x.py", "");
    text += "``m" + std::to_string(i) + ".x``\n";
  }
  testrepo::Repo repo(python, {{"a.md", text}});
  const auto [count, edges] = repo.run(extract_docs);
  ASSERT_EQ(edges.size(), 10u);
  EXPECT_EQ(edges.front(), "a.md -documents-> m0/x.py");
  EXPECT_EQ(edges.back(), "a.md -documents-> m9/x.py");
}

// b.md is already a node, so only a.md counts as added. a.md holds 1999 bytes, then a two-byte
// character, then one more byte. The stored code ends before that character rather than splitting
// it.
TEST(DocsPass, SkipsKnownNodesAndCutsTheCode) {
  testrepo::Repo repo({}, {{"a.md", std::string(1999, 'a') + "\xC3\xA9" + "b"}, {"b.md", "x"}});
  graph::add_node(repo.graph(), "b.md", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_docs);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(*repo.graph().code_text(*repo.graph().find("a.md")), std::string(1999, 'a'));
}

}  // namespace
}  // namespace multilang
