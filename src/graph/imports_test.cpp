/*
 * Tests the Python import resolution through all three entry points, on a temporary directory
 * whose files only partly have graph nodes. Each case goes through `run`, which adds the edges to
 * fresh copies of a fixture graph three ways: with the root path, with the root plus a trailing
 * "/", and with a `ModuleFiles` cache shared by the whole test. All three must agree. The result
 * is read back as text by `linked`. Separate tests cover concurrent use of one `ModuleFiles` and
 * the path helpers on their own.
 */
#include "graph/imports.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "testenv/test_env.hpp"

namespace graph {
namespace {

// A plain `import module [as alias]`: is_from false, no imported names.
ast::PyImport plain(std::string module, std::optional<std::string> alias = {}) {
  return ast::PyImport{false, std::move(module), std::move(alias), {}};
}

// A `from module import names`; a null module stands for an import with no module text at all.
ast::PyImport from(std::optional<std::string> module, std::vector<ast::PyImportName> names) {
  return ast::PyImport{true, std::move(module), std::nullopt, std::move(names)};
}

// The import edges from source as "target" or "target as alias".
std::string linked(const CodeGraph& g, std::string_view source) {
  std::string out;
  const auto s = g.find(source);
  if (!s) return out;
  // One entry per edge, not per neighbour, so a target reached by two edges shows up twice, as the
  // duplicate-import cases expect.
  for (const Neighbor nb : g.succ(*s)) {
    for (const Attrs& a : nb.edges) {
      out += (out.empty() ? "" : ", ") + std::string(g.id(nb.node));
      if (a["alias"].is_string()) out += " as " + a["alias"].get<std::string>();
    }
  }
  return out;
}

class ImportEdges : public testing::Test {
 protected:
  // `plainmod.py` and `pkg/sub.py` exist on disk but get no node, so the cases can show that a
  // file must also be a graph node to be linked.
  void SetUp() override {
    for (const char* f : {"a.py", "pkg/__init__.py", "pkg/mod.py", "pkg/sub.py", "both.py", "both/__init__.py",
                          "plainmod.py"}) {
      testenv::write_file(dir_ / f, "");
    }
    for (const char* f : {"a.py", "pkg/__init__.py", "pkg/mod.py", "both.py", "both/__init__.py"}) {
      add_node(g_, f, type_attrs("file"));
    }
    add_node(g_, "pkg/mod.py:parse", type_attrs("function"));
    add_node(g_, "a.py:f", type_attrs("function"));
  }

  std::string run(const std::vector<ast::PyImport>& imports, std::string_view source = "a.py") {
    // The serialize/parse round trip gives each run its own copy of `g_` without edges, so the
    // three resolutions and the cases never see each other's edges.
    CodeGraph g = parse_serialized_graph(serialize_graph(g_)).value();
    add_python_import_edges(g, source, imports, dir_.path());
    std::string slash = linked(g, source);
    CodeGraph h = parse_serialized_graph(serialize_graph(g_)).value();
    add_python_import_edges(h, source, imports, dir_.path().string() + "/");
    EXPECT_EQ(linked(h, source), slash) << "a root with a trailing / gives the same edges";
    // One ModuleFiles serves every case, so that most modules were looked up before.
    CodeGraph k = parse_serialized_graph(serialize_graph(g_)).value();
    const std::vector<ImportLink> links = resolve_python_imports(k, imports, files_);
    // `add_import_links` is only called with links in hand, so an import that resolves to nothing
    // adds no source node either.
    if (!links.empty()) add_import_links(k, k.ensure_node(source), links);
    EXPECT_EQ(linked(k, source), slash) << "the module files looked up once give the same edges";
    return slash;
  }

  testenv::TempDir dir_;
  CodeGraph g_;
  // Declared after `dir_`, so it is built from the directory's path once `dir_` exists (members
  // are constructed in declaration order).
  ModuleFiles files_{dir_.path()};
};

TEST_F(ImportEdges, ResolvesAgainstFilesAndNodes) {
  struct Case {
    std::vector<ast::PyImport> imports;
    const char* want;
  };
  const Case cases[] = {
      {{plain("os")}, ""},
      {{plain("pkg.mod")}, "pkg/mod.py"},
      {{plain("pkg.mod", "m")}, "pkg/mod.py as m"},
      {{plain("pkg")}, "pkg/__init__.py"},
      {{plain("")}, ""},
      {{plain("plainmod")}, ""},  // on disk but not a node
      {{from("pkg", {{"mod", "m"}})}, "pkg/mod.py as m"},
      {{from("pkg.mod", {{"parse", std::nullopt}})}, "pkg/mod.py:parse"},
      {{from("pkg.mod", {{"VALUE", "v"}})}, "pkg/mod.py as v"},
      {{from("pkg", {{"sub", std::nullopt}})}, ""},  // pkg/sub.py exists, is no node: nothing else tried
      {{from("pkg", {{"*", std::nullopt}})}, "pkg/__init__.py"},
      {{from(std::nullopt, {{"*", std::nullopt}})}, ""},
      {{from("", {{"a", std::nullopt}})}, ""},
      {{from(std::nullopt, {{"pkg", "p"}, {"nothing", std::nullopt}})}, "pkg/__init__.py as p"},
      {{from("pkg", {})}, ""},
      {{from("missing", {{"x", std::nullopt}})}, ""},
      {{plain("both")}, "both.py"},
      {{plain("pkg.mod"), plain("pkg.mod")}, "pkg/mod.py, pkg/mod.py"},
      {{from("pkg", {{"mod", std::nullopt}, {"mod", "again"}})}, "pkg/mod.py, pkg/mod.py as again"},
  };
  // `want` doubles as the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(run(c.imports), c.want) << c.want;
}

TEST_F(ImportEdges, LocalImportsStartAtTheDefinition) {
  // The source is a definition id, and the edge leaves `a.py:f` rather than its file.
  EXPECT_EQ(run({plain("pkg.mod")}, "a.py:f"), "pkg/mod.py");
}

TEST_F(ImportEdges, ModuleFilesAreSharedBetweenThreads) {
  const std::vector<ast::PyImport> imports = {plain("pkg.mod", "m"), from("pkg", {{"mod", std::nullopt}}),
                                              from("pkg.mod", {{"parse", std::nullopt}}), plain("missing")};
  // The reference comes from the root-path overload; `plain("missing")` resolves to nothing, which
  // leaves three links from four imports.
  const std::vector<ImportLink> want = resolve_python_imports(g_, imports, dir_.path());
  ASSERT_EQ(want.size(), 3u);
  std::vector<std::vector<ImportLink>> got(256);
  // 256 concurrent resolutions on one `files_` and one graph that is only read; each must match
  // the reference exactly.
  tbb::parallel_for(size_t{0}, got.size(), [&](size_t i) { got[i] = resolve_python_imports(g_, imports, files_); });
  for (const std::vector<ImportLink>& links : got) {
    ASSERT_EQ(links.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(links[i].target, want[i].target);
      EXPECT_EQ(links[i].alias, want[i].alias);
    }
  }
}

TEST(ImportPaths, ModuleFilesAndRelativePaths) {
  testenv::TempDir dir;
  testenv::write_file(dir / "pkg/mod.py", "");
  testenv::write_file(dir / "pkg/__init__.py", "");
  // A directory named like a module file: `module_to_file` wants a regular file, so "dironly"
  // resolves to nothing.
  std::filesystem::create_directories(dir / "dironly.py");
  const std::string r = dir.path().string();
  EXPECT_EQ(module_to_file("pkg.mod", dir.path()), r + "/pkg/mod.py");
  EXPECT_EQ(module_to_file("pkg", dir.path()), r + "/pkg/__init__.py");
  EXPECT_EQ(module_to_file("dironly", dir.path()), std::nullopt);
  EXPECT_EQ(module_to_file("", dir.path()), std::nullopt);
  EXPECT_EQ(repo_relative_path(r + "/pkg/mod.py", dir.path()), "pkg/mod.py");
  // Backslashes below the root become "/".
  EXPECT_EQ(repo_relative_path(r + "/pkg\\x.py", dir.path()), "pkg/x.py");
  EXPECT_EQ(repo_relative_path(r, dir.path()), "");
  // Outside the root the path comes back as given, backslash included.
  EXPECT_EQ(repo_relative_path("/elsewhere\\x.py", dir.path()), "/elsewhere\\x.py");
  // `r + "x"` shares the root's text but not its last component, so it is not under the root.
  EXPECT_EQ(repo_relative_path(r + "x/a.py", dir.path()), r + "x/a.py");
  EXPECT_EQ(json::dump(import_edge_attrs(std::nullopt)), R"({"type":"imports","alias":null})");
  EXPECT_EQ(json::dump(import_edge_attrs("m")), R"({"type":"imports","alias":"m"})");
}

}  // namespace
}  // namespace graph
