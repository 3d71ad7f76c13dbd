/*
 * Tests the helpers the language passes share: path splitting and normalization, file collection
 * and the pass-input rule, bounded head reads on character boundaries, and file node creation. It
 * also covers the driver with every pass off, the test-file rule, and the tested_by edges drawn
 * from a test's imports to the files it tests.
 */
#include "graph/multilang.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testenv/test_env.hpp"

namespace multilang {
namespace {

using graph::CodeGraph;
using graph::type_attrs;

TEST(Multilang, PathHelpers) {
  EXPECT_EQ(dirname("a/b/c.go"), "a/b");
  EXPECT_EQ(dirname("c.go"), "");
  // A leading slash leaves an empty directory, the same as a file at the root.
  EXPECT_EQ(dirname("/c.go"), "");
  EXPECT_EQ(basename("a/b/c.go"), "c.go");
  EXPECT_EQ(basename("c.go"), "c.go");
  EXPECT_EQ(stem("c.tar.gz"), "c.tar");
  EXPECT_EQ(stem("Makefile"), "Makefile");
  // A name whose only dot comes first has an empty stem and is all extension.
  EXPECT_EQ(stem(".bashrc"), "");
  EXPECT_EQ(extension("x.tar.gz"), ".gz");
  EXPECT_EQ(extension(".bashrc"), ".bashrc");
  EXPECT_EQ(extension("Makefile"), "");
  // Normalizing drops "." and empty segments and cancels a name followed by "..". It keeps any
  // ".." that climbs above the start, drops a leading slash, and gives "" when everything cancels.
  const std::pair<const char*, const char*> norm[] = {
      {"a/./b//../c", "a/c"}, {"../x", "../x"}, {"a/../../b", "../b"}, {"/a/b", "a/b"},
      {"..", ".."},           {"a/..", ""},     {"../../a", "../../a"},
  };
  for (const auto& [in, want] : norm) EXPECT_EQ(normalize_path(in), want) << in;
  // Fixed counts: 28 excluded directory names, and the eight extensions .c, .cc, .cpp, .cxx, .h,
  // .hh, .hpp and .hxx.
  EXPECT_EQ(excluded_dirs().size(), 28u);
  EXPECT_EQ(c_cpp_extensions().size(), 8u);
}

TEST(Multilang, CollectsSortedFilesOutsideExcludedDirectories) {
  testenv::TempDir tmp;
  const auto root = tmp / "build";  // the root's own name is never excluded
  for (const char* f : {"z.go", "build.go", "src/build/x.go", "src/b.go", "src/a.go", "node_modules/m.go",
                        "deep/vendorx/v.go", "Main.C", ".sh", "x.sh.bak", "run.sh"}) {
    testenv::write_file(root / f, "x");
  }
  // Neither symlink appears in the lists below, so links to files and links to directories are not
  // collected.
  std::filesystem::create_symlink(root / "src/a.go", root / "link.go");
  std::filesystem::create_directory_symlink(root / "src", root / "linkdir");
  const std::string r = root.string();
  // Full paths come back sorted in byte order.
  EXPECT_EQ(collect_files(root, go_extensions()),
            (std::vector<std::string>{r + "/build.go", r + "/deep/vendorx/v.go", r + "/src/a.go", r + "/src/b.go",
                                      r + "/z.go"}));
  EXPECT_EQ(collect_files(root, shell_extensions()), (std::vector<std::string>{r + "/.sh", r + "/run.sh"}));
  EXPECT_TRUE(collect_files(root, c_cpp_extensions()).empty());
  const auto pattern = regex::Regex::fixed("^(?:Main|z)\\.", "test pattern");
  // Matching the name pattern instead of an extension picks up Main.C, which no extension list
  // collects.
  EXPECT_EQ(collect_files_by_name(root, pattern), (std::vector<std::string>{r + "/Main.C", r + "/z.go"}));
  // A missing root gives an empty list.
  EXPECT_TRUE(collect_files(tmp / "missing", go_extensions()).empty());
}

// Which files the passes read: the collection lists exactly the paths the
// rule accepts.
TEST(Multilang, PassInputsAreWhatTheCollectionLists) {
  // Dockerfile is read in any case as a whole name, with a suffix after a dot, or as an extension
  // after a name. It is not read in plural, with a trailing dot, or as a bare extension. Makefile,
  // makefile and GNUmakefile are read, with suffixes too, but gnumakefile and MAKEFILE are not.
  // Python files are never pass inputs.
  const std::pair<const char*, bool> cases[] = {
      {"a.pyx", true},           {"x/b.pxd", true},          {"lib.c", true},           {"x.cpp", true},
      {"x.cc", true},            {"x.cxx", true},            {"x.h", true},             {"x.hpp", true},
      {"x.hh", true},            {"x.hxx", true},            {"main.go", true},         {"a.js", true},
      {"a.jsx", true},           {"a.ts", true},             {"web/app.tsx", true},     {"a.mjs", true},
      {"a.cjs", true},           {"d.rst", true},            {"README.md", true},       {"notes.txt", true},
      {"setup.cfg", true},       {"ci.yml", true},           {"ci.yaml", true},         {"tox.ini", true},
      {"pyproject.toml", true},  {"rules.mk", true},         {"run.sh", true},          {"a.bash", true},
      {"a.zsh", true},           {"conf.fish", true},        {".sh", true},             {"Dockerfile", true},
      {"dockerfile", true},      {"DOCKERFILE", true},       {"x/Dockerfile.dev", true}, {"api.dockerfile", true},
      {"api.Dockerfile", true},  {"Makefile", true},         {"makefile", true},        {"GNUmakefile", true},
      {"Makefile.inc", true},    {"GNUmakefile.in", true},   {"src/build.go", true},    {"deep/vendorx/v.go", true},
      {"a.py", false},           {"Main.C", false},          {"x/b.PXD", false},        {"README.MD", false},
      {"data.json", false},      {"Dockerfiles", false},     {"Dockerfile.", false},    {".dockerfile", false},
      {"gnumakefile", false},    {"MAKEFILE", false},        {"x.sh.bak", false},       {"a.pyc", false},
      {"build/x.go", false},     {"src/build/x.go", false},  {"a/node_modules/b/c.js", false},
  };
  testenv::TempDir tmp;
  const auto root = tmp / "build";  // the root's own name is never excluded
  std::set<std::string> want;
  for (const auto& [path, read] : cases) {
    EXPECT_EQ(is_pass_input(path), read) << path;
    testenv::write_file(root / path, "x");
    if (read) want.insert((root / path).string());
  }
  // For each excluded name, a file inside such a directory, at the root or deeper, is not read,
  // but a file named like the directory is.
  for (const auto& dir : excluded_dirs()) {
    EXPECT_TRUE(is_excluded_dir(dir));
    EXPECT_FALSE(is_pass_input(dir + "/x.go")) << dir;
    EXPECT_FALSE(is_pass_input("a/" + dir + "/Makefile")) << dir;
    EXPECT_TRUE(is_pass_input(dir + ".go")) << dir;  // a file of that name is read
    testenv::write_file(root / dir / "x.go", "x");
  }
  // The union of the seven lists equals the accepted paths exactly, so collection and
  // is_pass_input agree, excluded directories included.
  const PassFiles files = collect_pass_files(root);
  std::set<std::string> listed;
  for (const Paths* list : {&files.cython, &files.native, &files.go, &files.js_ts, &files.docs, &files.config,
                            &files.shell}) {
    listed.insert(list->begin(), list->end());
  }
  EXPECT_EQ(listed, want);
}

TEST(Multilang, ReadsABoundedHeadOnCharacterBoundaries) {
  testenv::TempDir tmp;
  testenv::write_file(tmp / "ascii", std::string(6000, 'a'));
  // The limit counts bytes.
  EXPECT_EQ(read_head(tmp / "ascii", 5000), std::string(5000, 'a'));
  testenv::write_file(tmp / "two", std::string(4999, 'a') + "\xc3\xa9" + "bc");
  // A limit that would split the two-byte sequence after 4999 bytes cuts before it; one more byte
  // keeps it whole.
  EXPECT_EQ(read_head(tmp / "two", 5000), std::string(4999, 'a'));
  EXPECT_EQ(read_head(tmp / "two", 5001), std::string(4999, 'a') + "\xc3\xa9");
  testenv::write_file(tmp / "bad", "\xff\xfe" + std::string(10, 'x'));
  // Each invalid byte comes out as the same three-byte sequence, and the limit counts the output:
  // 3 + 3 + 1 = 7 bytes.
  EXPECT_EQ(read_head(tmp / "bad", 7), "\xef\xbf\xbd\xef\xbf\xbd" "x");
  // A missing file and a zero limit both give "".
  EXPECT_EQ(read_head(tmp / "missing", 100), "");
  EXPECT_EQ(read_head(tmp / "ascii", 0), "");
}

TEST(Multilang, EnsureFileNodeLinksAnExistingDirectoryOnly) {
  CodeGraph g;
  graph::add_node(g, "a/b", type_attrs("directory"));
  // The code attribute is cut to the 5000-byte limit.
  EXPECT_TRUE(ensure_file_node(g, "a/b/c.go", "package c\n" + std::string(6000, 'x'), 5000));
  EXPECT_EQ(g.code_text(*g.find("a/b/c.go"))->size(), 5000u);
  // The attributes serialize with type first, then code.
  EXPECT_EQ(json::dump(g.attrs(*g.find("a/b/c.go"))).substr(0, 24), R"({"type":"file","code":"p)");
  // The existing directory node a/b gets a contains edge to the new file.
  EXPECT_EQ(g.edges(*g.find("a/b"), *g.find("a/b/c.go")).kind(0), graph::EdgeKind::Contains);
  const std::string before = graph::serialize_graph(g);
  // A second call for the same id returns false and leaves the graph, code included, unchanged.
  EXPECT_FALSE(ensure_file_node(g, "a/b/c.go", "other", 5000));
  EXPECT_EQ(graph::serialize_graph(g), before);
  // A file at the root has no directory to link.
  EXPECT_TRUE(ensure_file_node(g, "main.go", "", 5000));
  EXPECT_TRUE(ensure_file_node(g, "x/y.go", "", 5000));  // no directory node: no edge
  // Only the a/b edge exists after all three additions.
  EXPECT_EQ(g.edge_count(), 1u);
}

TEST(Multilang, DriverWithAllPassesOffOnlyCounts) {
  CodeGraph g;
  // Two parallel edges between the same two nodes, which add_edge creates.
  graph::add_edge(g, "a", "b", type_attrs("imports"));
  graph::add_edge(g, "a", "b", type_attrs("imports"));
  // Eight flags, all off: no pass runs, but the graph's nodes and edges are still counted, each
  // parallel edge once.
  const MultilangStats s = add_multilang_edges(g, "/nonexistent", MultilangPasses{false, false, false, false, false,
                                                                                  false, false, false});
  EXPECT_EQ(s.cython + s.native + s.go + s.js_ts + s.docs + s.configures + s.shell + s.tested_by, 0u);
  EXPECT_EQ(s.nodes, 2u);
  EXPECT_EQ(s.edges, 2u);
}

TEST(TestRelations, TestPaths) {
  // Examples of the test-file rule. Test names in any case, test directories, conftest.py, .test.
  // and .spec. names of script files, and Go _test files are tests. A bare test.py, _test.py, a
  // testing or contest directory, and a .test.css file are not.
  const std::pair<const char*, bool> cases[] = {
      {"tests/test_app.py", true}, {"Tests/Test_App.py", true}, {"pkg/TEST/x.py", true},
      {"web/App.Spec.TSX", true},  {"mytest_utils.py", true},   {"test_x.py", true},
      {"pkg/x_test.go", true},     {"a/conftest.py", true},     {"web/app.test.ts", true},
      {"test.py", false},          {"testing/x.py", false},     {"src/app.py", false},
      {"_test.py", false},         {"contest/x.py", false},     {"web/app.test.css", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_test_file(path), want) << path;
}

graph::Attrs import_edge() {
  graph::Attrs a = type_attrs("imports");
  // The Python import edges here carry a null alias while the TypeScript and Go edges below have
  // none, and both kinds count.
  a["alias"] = nullptr;
  return a;
}

TEST(TestRelations, LinksTestedFilesToTheirTests) {
  CodeGraph g;
  for (const char* f : {"src/app.py", "src/other.py", "tests/test_app.py", "tests/fixtures.py", "web/app.ts",
                        "web/app.test.ts", "pkg/util/u.go", "pkg/x_test.go", "tests/test_dir.py"}) {
    graph::add_node(g, f, type_attrs("file"));
  }
  graph::add_node(g, "src", type_attrs("directory"));
  // Imports of symbols of src/app.py and of the file itself give one tested_by edge between the
  // pair, not three.
  graph::add_edge(g, "tests/test_app.py", "src/app.py:App", import_edge());
  graph::add_edge(g, "tests/test_app.py", "src/app.py:run", import_edge());
  graph::add_edge(g, "tests/test_app.py", "src/app.py", import_edge());
  graph::add_edge(g, "tests/test_app.py", "tests/fixtures.py", import_edge());
  graph::add_edge(g, "tests/test_app.py", "src/other.py", type_attrs("invokes"));  // not an import
  graph::add_edge(g, "web/app.test.ts", "web/app.ts", type_attrs("imports"));
  graph::add_edge(g, "pkg/x_test.go", "pkg/util/u.go", type_attrs("imports"));
  graph::add_edge(g, "tests/test_dir.py", "src", import_edge());  // a directory is no file
  // Three links: app.py, app.ts and u.go. fixtures.py, other.py and the src directory get none.
  EXPECT_EQ(add_tested_by_edges(g), 3u);
  const auto tested = [&](const char* from, const char* to) {
    const auto e = g.edges(*g.find(from), *g.find(to));
    return e.size() == 1 && e.kind(0) == graph::EdgeKind::TestedBy;
  };
  EXPECT_TRUE(tested("src/app.py", "tests/test_app.py"));
  EXPECT_TRUE(tested("web/app.ts", "web/app.test.ts"));
  EXPECT_TRUE(tested("pkg/util/u.go", "pkg/x_test.go"));
  // Test files are taken in byte order: pkg/..., tests/..., web/...
  const auto n = *g.find("pkg/util/u.go");
  // The eight edges added above plus the three tested_by edges make 11.
  EXPECT_EQ(g.edge_count(), 11u);
  // The tested_by edge runs from the tested file to the test, and it is u.go's only successor.
  EXPECT_EQ(g.succ(n).size(), 1u);
  const std::string before = graph::serialize_graph(g);
  // A second run adds nothing and changes nothing.
  EXPECT_EQ(add_tested_by_edges(g), 0u);
  EXPECT_EQ(graph::serialize_graph(g), before);

  CodeGraph h;
  // A documents edge from the tested file to the test exists before the import; the file nodes are
  // declared after add_edge has made them.
  graph::add_edge(h, "src/app.py", "tests/test_app.py", type_attrs("documents"));
  graph::add_node(h, "src/app.py", type_attrs("file"));
  graph::add_node(h, "tests/test_app.py", type_attrs("file"));
  graph::add_edge(h, "tests/test_app.py", "src/app.py", import_edge());
  EXPECT_EQ(add_tested_by_edges(h), 0u);  // an edge of any kind is enough
}

}  // namespace
}  // namespace multilang
