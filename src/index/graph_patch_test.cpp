#include "index/graph_patch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "graph/build.hpp"
#include "testenv/test_env.hpp"

namespace graph_patch {
namespace {

namespace fs = std::filesystem;
using testenv::write_file;

graph::CodeGraph full_graph(const fs::path& repo) {
  build::BuildGraphOptions options;
  options.run_multilang = false;
  return build::build_graph(repo, options);
}

std::vector<std::string> edges_of(const graph::CodeGraph& g) {
  std::vector<std::string> out;
  for (const graph::NodeRef n : g.nodes()) {
    for (const graph::Neighbor to : g.succ(n)) {
      for (const auto& a : to.edges) out.push_back(std::string(g.id(n)) + " -> " + std::string(g.id(to.node)) + " " + json::dump(a));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_edge(const graph::CodeGraph& g, const std::string& line) {
  const auto all = edges_of(g);
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<std::string> node_ids(const graph::CodeGraph& g) {
  std::vector<std::string> out;
  for (const graph::NodeRef n : g.nodes()) out.emplace_back(g.id(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Patches the graph with one change set and expects the graph a full build makes.
void expect_patch_matches_build(graph::CodeGraph& g, const fs::path& repo, const FileSet& added,
                                const FileSet& modified, const FileSet& deleted) {
  ast::FallbackNotes notes;
  apply_changes(g, repo.string(), added, modified, deleted, false, notes);
  const graph::CodeGraph want = full_graph(repo);
  EXPECT_EQ(node_ids(g), node_ids(want));
  EXPECT_EQ(edges_of(g), edges_of(want));
}

void write_pkg(const fs::path& repo) {
  write_file(repo / "pkg/__init__.py", "from .a import helper\n");
  write_file(repo / "pkg/a.py", "def helper():\n    return 1\n\nclass Base:\n    pass\n");
  write_file(repo / "pkg/b.py", "from pkg.a import Base as B\n\nclass Child(B):\n    def run(self):\n        return helper()\n");
  write_file(repo / "c.py", "import pkg\n\ndef use():\n    return helper()\n");
}

TEST(GraphPatch, ModifyAddAndDeleteMatchAFullBuild) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  write_pkg(repo);
  graph::CodeGraph g = full_graph(repo);

  write_file(repo / "pkg/a.py", "def helper2():\n    return 1\n\nclass Base:\n    def m(self):\n        pass\n");
  expect_patch_matches_build(g, repo, {}, {"pkg/a.py"}, {});

  write_file(repo / "x/y/new.py", "from pkg.a import helper2\n\ndef f():\n    return helper2()\n");
  write_file(repo / "top.py", "import x.y.new\n");
  expect_patch_matches_build(g, repo, {"x/y/new.py", "top.py"}, {}, {});
  EXPECT_TRUE(has_edge(g, R"(x -> x/y {"type":"contains"})"));
  EXPECT_TRUE(has_edge(g, R"(/ -> top.py {"type":"contains"})"));

  fs::remove(repo / "x/y/new.py");
  expect_patch_matches_build(g, repo, {}, {}, {"x/y/new.py"});
  EXPECT_FALSE(g.contains("x"));
}

TEST(GraphPatch, UnreadableAndCopiedFiles) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  write_pkg(repo);
  graph::CodeGraph g = full_graph(repo);
  write_file(repo / "pkg/a.py", "x = '\xFF'\n");  // no longer UTF-8: the file leaves the graph
  expect_patch_matches_build(g, repo, {}, {"pkg/a.py"}, {});
  EXPECT_FALSE(g.contains("pkg/a.py"));
  write_file(repo / "pkg/a.py", "def helper():\n    return 1\n");
  // A copy's source is both modified and deleted: made again and derived again.
  expect_patch_matches_build(g, repo, {}, {"pkg/a.py"}, {"pkg/a.py"});
}

TEST(GraphPatch, AnAddedPathWithNodesIsMadeAgain) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  write_pkg(repo);
  graph::CodeGraph g = full_graph(repo);
  expect_patch_matches_build(g, repo, {"pkg/b.py"}, {}, {});  // no second set of "contains" edges
}

TEST(GraphPatch, EdgesOfOtherPassesAreKept) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  write_pkg(repo);
  graph::CodeGraph g = full_graph(repo);
  const auto link = [&](const char* a, const char* b, const char* kind) {
    graph::add_edge(g, a, b, graph::type_attrs(kind));
  };
  link("docs/guide.rst", "pkg/a.py", "documents");
  link("setup.cfg", "pkg/__init__.py", "configures");
  link("pkg/a.pyx", "pkg/a.py", "cython_impl");
  link("pkg/a.py", "pkg/a.pyx", "cython_impl");
  link("pkg/a.pyx", "pkg/b.py", "imports");
  link("pkg/a.c", "pkg/a.py", "native_impl");
  link("pkg/a.py", "pkg/a.c", "native_impl");
  link("run.sh", "pkg/a.py", "shell_invokes");
  const std::vector<std::string> before = edges_of(g);

  write_file(repo / "pkg/a.py", "def helper():\n    return 2\n\nclass Base:\n    pass\n");
  write_file(repo / "pkg/b.py", "class Child:\n    pass\n");
  ast::FallbackNotes notes;
  apply_changes(g, repo.string(), {}, {"pkg/a.py", "pkg/b.py", "pkg/__init__.py"}, {}, false, notes);
  for (const char* e : {R"(docs/guide.rst -> pkg/a.py {"type":"documents"})",
                        R"(setup.cfg -> pkg/__init__.py {"type":"configures"})",
                        R"(pkg/a.pyx -> pkg/a.py {"type":"cython_impl"})", R"(pkg/a.py -> pkg/a.pyx {"type":"cython_impl"})",
                        R"(pkg/a.pyx -> pkg/b.py {"type":"imports"})", R"(pkg/a.c -> pkg/a.py {"type":"native_impl"})",
                        R"(pkg/a.py -> pkg/a.c {"type":"native_impl"})", R"(run.sh -> pkg/a.py {"type":"shell_invokes"})"}) {
    EXPECT_TRUE(has_edge(g, e)) << e;
  }

  fs::remove(repo / "pkg/a.py");
  apply_changes(g, repo.string(), {}, {}, {"pkg/a.py"}, false, notes);
  for (const auto& e : edges_of(g)) EXPECT_EQ(e.find("pkg/a.py "), std::string::npos) << e;
  EXPECT_TRUE(has_edge(g, R"(pkg/a.pyx -> pkg/b.py {"type":"imports"})"));
}

TEST(GraphPatch, LongChainsOfPackagesImportingPackages) {
  testenv::TempDir dir;
  // p0 imports p1, which imports p2, and so on; deleting p0 changes what
  // its importers see all along the chain.
  graph::CodeGraph g;
  constexpr int kChain = 200000;
  const auto package = [](int i) { return "p" + std::to_string(i) + "/__init__.py"; };
  for (int i = 0; i < kChain; ++i) {
    graph::Attrs file = graph::type_attrs("file");
    file["code"] = "from p" + std::to_string(i + 1) + " import *\n";
    graph::add_node(g, package(i), std::move(file));
  }
  for (int i = 0; i + 1 < kChain; ++i) {
    graph::Attrs imports = graph::type_attrs("imports");
    imports["alias"] = nullptr;
    graph::add_edge(g, package(i), package(i + 1), imports);
  }
  ast::FallbackNotes notes;
  apply_changes(g, dir.path().string(), {}, {}, {package(0)}, false, notes);
  EXPECT_FALSE(g.contains(package(0)));
  EXPECT_TRUE(g.contains(package(1)));
}

// A file's nodes: those it had, in node order (however the files' nodes
// interleave), then those noted since; a removed node's handle given to a
// node of another file never shows it under the first; a removed id that
// comes back without being noted is listed again in its old place.
TEST(GraphPatch, FileNodesAfterRemovalsAndReusedHandles) {
  graph::CodeGraph g;
  for (const char* id : {"a.py", "a.py:A", "b.py", "b.py:g", "a.py:f", "a.py:A.m", "x:y", "x:y/z.py"}) {
    graph::add_node(g, id, graph::type_attrs(std::string_view(id).ends_with("py") ? "file" : "function"));
  }
  graph::add_node(g, "a.py:A", graph::type_attrs("class"));
  graph::add_node(g, "x:y", graph::type_attrs("directory"));
  FileNodes nodes(g);
  const auto ids = [&](const char* f) { return nodes.ids_of_file(g, f); };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("a.py"), (Ids{"a.py:A", "a.py:f", "a.py:A.m"}));
  EXPECT_EQ(ids("x"), (Ids{"x:y", "x:y/z.py"}));
  EXPECT_EQ(ids("c.py"), Ids{});

  const graph::NodeRef f = *g.find("a.py:f");
  nodes.remove_node(g, f);
  const graph::NodeRef h = g.add_node("b.py:h", graph::NodeAttrs(graph::NodeType::Function));
  ASSERT_EQ(h, f);  // the freed handle, now another file's
  nodes.add(g, h);
  nodes.remove_node(g, *g.find("x:y"));
  EXPECT_EQ(ids("a.py"), (Ids{"a.py:A", "a.py:A.m"}));
  EXPECT_EQ(ids("b.py"), (Ids{"b.py:g", "b.py:h"}));
  EXPECT_EQ(ids("x"), Ids{"x:y/z.py"});
  EXPECT_EQ(nodes.nodes_of_file(g, "a.py"), (Ids{"a.py:A", "a.py:A.m"}));

  g.add_node("a.py:f", graph::NodeAttrs(graph::NodeType::Function));
  EXPECT_EQ(ids("a.py"), (Ids{"a.py:A", "a.py:f", "a.py:A.m"}));
  // Node order: a.py:f came back last.
  EXPECT_EQ(nodes.nodes_of_file(g, "a.py"), (Ids{"a.py:A", "a.py:A.m", "a.py:f"}));

  nodes.forget("a.py");
  EXPECT_EQ(ids("a.py"), Ids{});
  nodes.add(g, *g.find("a.py:A.m"));
  nodes.add(g, *g.find("a.py"));  // no ":": not a node of a file
  EXPECT_EQ(ids("a.py"), Ids{"a.py:A.m"});
}

// In a graph of many nodes, files' nodes interleaved in runs of all
// lengths: each file's nodes come in node order, as a walk of all nodes
// finds them.
TEST(GraphPatch, FileNodesOfALargeGraphComeInNodeOrder) {
  graph::CodeGraph g;
  std::map<std::string, std::vector<std::string>> want;
  int run = 1;
  for (int i = 0; i < 60000;) {
    const std::string file = "f" + std::to_string(run % 5) + ".py";
    for (int k = 0; k < run % 7000 && i < 60000; ++k, ++i) {
      const std::string id = file + ":n" + std::to_string(i);
      g.add_node(id, graph::NodeAttrs(graph::NodeType::Function));
      want[file].push_back(id);
    }
    run = run * 3 + 1;
  }
  const FileNodes nodes(g);
  for (const auto& [file, ids] : want) EXPECT_EQ(nodes.ids_of_file(g, file), ids) << file;
}

TEST(GraphPatch, DependentsAndRederivation) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  write_pkg(repo);
  write_file(repo / "tests/test_a.py", "from pkg.a import helper\n");
  graph::CodeGraph g = full_graph(repo);
  graph::add_edge(g, "README.md", "pkg/a.py", graph::type_attrs("documents"));
  const FileNodes nodes(g);
  const FileSet deps = dependent_files(g, nodes, {"pkg/a.py"});
  EXPECT_EQ(deps, (FileSet{"pkg/__init__.py", "pkg/b.py", "c.py", "tests/test_a.py"}));  // not README.md

  // Re-deriving a file gives back exactly one set of its edges, the aliased base included.
  const auto before = edges_of(g);
  FileNodes mutable_nodes(g);
  ast::FallbackNotes notes;
  rederive_edges(g, mutable_nodes, repo.string(), {"pkg/b.py", "c.py"}, false, notes);
  EXPECT_EQ(edges_of(g), before);
  EXPECT_TRUE(has_edge(g, R"(pkg/b.py:Child -> pkg/a.py:Base {"type":"inherits"})"));

  // A definition without code text loses its derived edges and gets none back.
  graph::add_node(g, "pkg/b.py:Child", [] {
    graph::Attrs a = graph::Attrs::object();
    a["code"] = 5;
    return a;
  }());
  rederive_edges(g, mutable_nodes, repo.string(), {"pkg/b.py"}, false, notes);
  EXPECT_FALSE(has_edge(g, R"(pkg/b.py:Child -> pkg/a.py:Base {"type":"inherits"})"));
  EXPECT_TRUE(has_edge(g, R"(pkg/b.py:Child -> pkg/b.py:Child.run {"type":"contains"})"));
}

}  // namespace
}  // namespace graph_patch
