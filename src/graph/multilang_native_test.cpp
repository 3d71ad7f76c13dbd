/*
 * Tests the native pass on small trees. Each table row gives the Python files, the pass files, the
 * count of nodes the pass adds and the edges expected, and check_cases runs extract_c_cpp over
 * every row. A second test shows that a node already in the graph is not counted but still gets
 * its edges. The last test edits a file on disk, patches it with patch_c_cpp_file, and compares
 * the patched graph line by line and in order with a graph built from the edited tree.
 */
#include <gtest/gtest.h>

#include "graph/multilang.hpp"
#include "testenv/multilang_test_repo.hpp"

namespace multilang {
namespace {

using testrepo::PassCase;

TEST(NativePass, IncludesAndPairs) {
  // Traces for the rows that follow. In the repeated-directive row, the first "util.h" finds
  // src/util.h beside the file. The second skips that linked file and takes lib/util.h as the only
  // other file of that name, and the third finds nothing left. In the directive-forms row, f.h
  // matches because the whitespace after include may span the newline. In the head row, 4990
  // slashes and a newline leave only nine bytes of the directive inside the 5000-byte head, so no
  // closing quote is read.
  const std::vector<PassCase> cases = {
      {"relative include and header pair",
       {{"src/x.py", ""}},
       {{"src/a.c", "#include \"a.h\"\n"}, {"src/a.h", ""}},
       2,
       {"src -contains-> src/a.c", "src -contains-> src/a.h", "src/a.c -native_impl-> src/a.h",
        "src/a.c -imports-> src/a.h", "src/a.h -native_impl-> src/a.c"}},
      {"include climbing a directory",
       {},
       {{"src/a.c", "#include \"../include/util.h\"\n"}, {"include/util.h", ""}},
       2,
       {"src/a.c -imports-> include/util.h"}},
      {"fallback by the only file of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n"}, {"include/util.h", ""}},
       2,
       {"src/a.c -imports-> include/util.h"}},
      {"fallback with two files of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n"}, {"include/util.h", ""}, {"lib/util.h", ""}},
       3,
       {}},
      {"a repeated directive links the other file of that name",
       {},
       {{"src/a.c", "#include \"util.h\"\n#include \"util.h\"\n#include \"util.h\"\n"},
        {"src/util.h", ""},
        {"lib/util.h", ""}},
       3,
       {"src/a.c -imports-> src/util.h", "src/a.c -imports-> lib/util.h"}},
      {"a header including itself by name",
       {},
       {{"src/a.h", "#include \"a.h\"\n"}, {"lib/a.h", ""}},
       2,
       {"src/a.h -imports-> lib/a.h"}},
      {"directive forms",
       {},
       {{"a.c", "#include <b.h>\n#  include \"c.h\"\n\t # include\t\"d.h\"\nx #include \"e.h\"\n#include\n\"f.h\"\n"
                "#include 'g.h'\n"},
        {"b.h", ""}, {"c.h", ""}, {"d.h", ""}, {"e.h", ""}, {"f.h", ""}, {"g.h", ""}},
       7,
       {"a.c -imports-> c.h", "a.c -imports-> d.h", "a.c -imports-> f.h"}},
      {"an include after the head",
       {},
       {{"a.c", std::string(4990, '/') + "\n#include \"b.h\"\n"}, {"b.h", ""}},
       2,
       {}},
      {"two same-stem headers: the first in byte order",
       {},
       {{"src/a.c", ""}, {"src/a.hpp", ""}, {"src/a.h", ""}, {"src/a.hh", ""}},
       4,
       {"src/a.c -native_impl-> src/a.h", "src/a.h -native_impl-> src/a.c"}},
      {"two sources share a header",
       {},
       {{"src/a.c", ""}, {"src/a.cpp", ""}, {"src/a.h", ""}},
       3,
       {"src/a.c -native_impl-> src/a.h", "src/a.cpp -native_impl-> src/a.h", "src/a.h -native_impl-> src/a.c",
        "src/a.h -native_impl-> src/a.cpp"}},
      {"a source and a Python file at the root",
       {{"a.py", ""}, {"b.py", ""}},
       {{"a.c", ""}, {"b.h", ""}},
       2,
       {"a.py -native_impl-> a.c", "a.c -native_impl-> a.py"}},
      {"upper-case extensions are not collected", {}, {{"Main.C", ""}, {"x.H", ""}}, 0, {}},
      {"two paths of one id are one file of that name",
       {},
       {{"a.c", "#include \"x.h\"\n"}, {"src/x.h", ""}, {"src\\x.h", ""}},
       2,
       {"a.c -imports-> src/x.h"}},
  };
  testrepo::check_cases(extract_c_cpp, cases);
}

TEST(NativePass, ExistingNodesAreNotCountedButTakePart) {
  // a.c exists as a bare file node before the pass runs. With no Python files there is no
  // directory node, so no contains edge appears.
  testrepo::Repo repo({}, {{"a.c", "#include \"a.h\"\n"}, {"a.h", ""}});
  graph::add_node(repo.graph(), "a.c", graph::type_attrs("file"));
  const auto [count, edges] = repo.run(extract_c_cpp);
  // Only a.h is counted, yet a.c still gets both native_impl edges and its imports edge.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(edges, (std::vector<std::string>{"a.c -native_impl-> a.h", "a.c -imports-> a.h", "a.h -native_impl-> a.c"}));
}

// The graph as lines: each node with its code, then its successors with
// their edges and its predecessors, each in order.
std::vector<std::string> graph_lines(const graph::CodeGraph& g) {
  std::vector<std::string> out;
  std::string scratch;
  for (const graph::NodeRef n : g.nodes()) {
    // Nodes without code print "-". The scratch string is handed to code() for every node and
    // reused.
    out.push_back(std::string(g.id(n)) + ": " + std::string(g.code(n, scratch).value_or("-")));
    std::string line = std::string(g.id(n)) + " ->";
    for (const graph::Neighbor nb : g.succ(n)) {
      line += " " + std::string(g.id(nb.node)) + "(";
      // Every edge between the pair is listed by its type and ended by a semicolon, so parallel
      // edges and their order both show.
      for (const graph::Attrs& e : nb.edges) line += e.value("type", std::string()) + ";";
      line += ")";
    }
    line += " <-";
    // Predecessors are listed as well, so an edge present in only one graph shows up at both of
    // its ends.
    for (const graph::Neighbor nb : g.pred(n)) line += " " + std::string(g.id(nb.node));
    out.push_back(line);
  }
  return out;
}

// A file edited in place is patched to what a build of the tree makes of
// it, node, edges and every order; or the patch declines it.
TEST(NativePass, AnEditedFileIsPatchedToWhatABuildMakes) {
  const testrepo::Files python = {{"src/a.py", ""}};
  // src/a.c pairs with src/a.h and src/a.py without including the header,
  // src/c.c with src/c.h including it; src/b.c and a test include src/a.h.
  const testrepo::Files tree = {{"src/a.c", "int a;\n"},
                                {"src/a.h", "int f();\n"},
                                {"src/b.c", "#include \"a.h\"\n"},
                                {"src/c.c", "#include \"c.h\"\n"},
                                {"src/c.h", ""},
                                {"src/z.c", "int z;\n"},
                                {"src/y.cc", "#include \"z.c\"\n#include \"a.h\"\n"},
                                {"lib/u.h", "int u();\n"},
                                {"tests/t.c", "#include \"../src/a.h\"\n#include \"../lib/u.h\"\n"},
                                {"README.md", "See src/a.h and src/z.c.\n"}};
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    // Whether patch_c_cpp_file is expected to accept the edit; on false the case ends right after
    // that check.
    bool patched;
  };
  const Case cases[] = {
      {"a body", "src/b.c", "#include \"a.h\"\nint b() { return f(); }\n", true},
      {"the same includes in other words", "src/y.cc", "# include \"z.c\"\n#include \"../src/a.h\"\n", true},
      {"a source includes its own header now", "src/a.c", "#include \"a.h\"\nint a;\n", true},
      {"a source no longer includes its own header", "src/c.c", "int c;\n", true},
      {"a source includes a header paired before it", "src/z.c", "#include \"a.h\"\nint z;\n", true},
      {"a source includes a source", "src/z.c", "#include \"a.c\"\n", true},
      {"includes dropped", "src/y.cc", "int y;\n", true},
      {"includes reordered", "src/y.cc", "#include \"a.h\"\n#include \"z.c\"\n", true},
      {"a header includes another", "src/a.h", "#include \"../lib/u.h\"\nint f();\n", true},
      {"a header includes its source", "src/a.h", "#include \"a.c\"\nint f();\n", true},
      {"a header includes the test that includes it", "src/a.h", "#include \"../tests/t.c\"\n", false},
      {"a test", "tests/t.c", "#include \"../lib/u.h\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository for each case, so earlier edits do not carry over.
    testrepo::Repo patched(python, tree);
    // The full passes run before the file on disk changes, so the graph still holds the old text
    // when the patch runs.
    add_multilang_edges(patched.graph(), patched.root(), {});
    testenv::write_file(patched.root() / c.path, c.text);
    // ASSERT leaves the whole test on a mismatch, so later cases are not run.
    ASSERT_EQ(patch_c_cpp_file(patched.graph(), patched.root(), c.path), c.patched);
    if (!c.patched) continue;
    // The driver run for the built graph also adds tested_by edges, so they are added here before
    // the comparison.
    add_tested_by_edges(patched.graph());
    testrepo::Files edited = tree;
    for (auto& [path, text] : edited) {
      if (path == c.path) text = c.text;
    }
    // The reference graph: the same Python files and the tree with the one file replaced, built
    // from scratch.
    testrepo::Repo built(python, edited);
    add_multilang_edges(built.graph(), built.root(), {});
    // Node order, edge order and code must all match, not just the edge sets.
    EXPECT_EQ(graph_lines(patched.graph()), graph_lines(built.graph()));
  }
}

}  // namespace
}  // namespace multilang
