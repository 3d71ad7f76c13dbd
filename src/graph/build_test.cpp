/*
 * Tests build_graph and resolve_definitions on small repositories written into temporary
 * directories. The tests compare node ids, the edges of one kind as "from -> to" in stored order,
 * and whole serialized graphs. Several tests copy packages of the installed Python standard
 * library. On that code they check two things: one thread and all threads give the same graph,
 * standard error and fallback count; and the scope index answers every name as the definition's
 * fully listed scope does. Other tests drop the resolution edges of one file's definitions,
 * resolve them again, and expect the full build's serialization back.
 */
#include "graph/build.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "graph/scope.hpp"
#include "graph/scope_index.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace build {
namespace {

namespace fs = std::filesystem;
using graph::CodeGraph;
using graph::NodeRef;

void write_files(const fs::path& root, std::initializer_list<std::pair<const char*, std::string>> files) {
  // Writes each pair's text at its path below root, in the order the pairs are given.
  for (const auto& [path, text] : files) testenv::write_file(root / path, text);
}

std::vector<std::string> ids(const CodeGraph& g) {
  std::vector<std::string> out;
  // Ids in the graph's node order, which the first test pins to walk order with each definition
  // after its container.
  for (const NodeRef n : g.nodes()) out.emplace_back(g.id(n));
  return out;
}

// The edges of one kind as "from -> to", in stored order.
std::vector<std::string> edges_of(const CodeGraph& g, const char* kind) {
  std::vector<std::string> out;
  for (const NodeRef n : g.nodes()) {
    // A neighbor can carry several parallel edges, and each is listed on its own, so a repeated
    // entry in the result is a real repeated edge.
    for (const graph::Neighbor nb : g.succ(n)) {
      for (const graph::Attrs& a : nb.edges) {
        if (a["type"] == kind) out.push_back(std::string(g.id(n)) + " -> " + std::string(g.id(nb.node)));
      }
    }
  }
  return out;
}

// The options most tests share: no passes for other languages, so only Python nodes and edges
// appear, and tree-sitter alone, so the Python parser's fallbacks and their notes play no part.
BuildGraphOptions python_only() {
  BuildGraphOptions o;
  o.run_multilang = false;
  o.tree_sitter_only = true;
  return o;
}

// The file's contains edges go to A and f in source order, while A.run hangs from A rather than
// from the file. A definition's code runs from its def to its last line without the trailing
// newline; the file node's code_text is the whole file.
TEST(BuildGraph, NodesComeInWalkOrderWithTheirContainsEdges) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "class A:\n    def run(self):\n        pass\n\ndef f():\n    pass\n"}});
  const CodeGraph g = build_graph(tmp.path(), python_only());
  EXPECT_EQ(ids(g), (std::vector<std::string>{"/", "a.py", "a.py:A", "a.py:A.run", "a.py:f"}));
  EXPECT_EQ(edges_of(g, "contains"),
            (std::vector<std::string>{"/ -> a.py", "a.py -> a.py:A", "a.py -> a.py:f", "a.py:A -> a.py:A.run"}));
  const auto run = *g.find("a.py:A.run");
  EXPECT_EQ(json::dump(g.attrs(run)),
            R"({"type":"function","code":"def run(self):\n        pass","start_line":2,"end_line":3})");
  EXPECT_EQ(g.code_text(*g.find("a.py")), "class A:\n    def run(self):\n        pass\n\ndef f():\n    pass\n");
}

TEST(BuildGraph, DirectoriesWithoutPythonAreRemoved) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {
                              {"docs/readme.md", "x"},
                              {"only_sub/deeper/m.py", "def m(): pass\n"},
                              {"pkg/a/notes.txt", "x"},
                              {"pkg/ab/m.py", ""},
                              {"bad/latin1.py", "x = '\xe9'\n"},
                              {"bad/deep/empty/x.txt", ""},
                              {".git/hooks/h.py", ""},
                              {"src/.github/w.py", ""},
                              {"x.git/y.py", ""},
                              {".gitlab/z.py", ""},
                              {"upper/MODULE.PY", ""},
                              {".py", ""},
                          });
  // Symlinks to a real file and to a whole package directory: neither the links nor anything
  // reached through them may appear under the links' paths.
  fs::create_directories(tmp / "linked");
  testenv::write_file(tmp / "real.py", "");
  fs::create_symlink(tmp / "real.py", tmp / "linked/link.py");
  fs::create_directory_symlink(tmp / "pkg/ab", tmp / "via_link");
  const CodeGraph g = build_graph(tmp.path(), python_only());
  std::unordered_set<std::string> got;
  for (const auto& id : ids(g)) got.insert(id);
  for (const char* present : {"/", "only_sub", "only_sub/deeper", "only_sub/deeper/m.py", "only_sub/deeper/m.py:m",
                              "pkg", "pkg/ab", "pkg/ab/m.py", "x.git", "x.git/y.py", ".gitlab", ".gitlab/z.py",
                              "real.py", ".py"}) {
    EXPECT_TRUE(got.contains(present)) << present;
  }
  for (const char* absent : {"docs", "pkg/a", "bad", "bad/latin1.py", "bad/deep", ".git", "src", "src/.github",
                             "upper", "upper/MODULE.PY", "linked", "linked/link.py", "via_link", "via_link/m.py"}) {
    EXPECT_FALSE(got.contains(absent)) << absent;
  }
  // Exactly the fourteen present ids, so no other node slipped in.
  EXPECT_EQ(got.size(), 14u);
  // Every directory hangs from its parent, every file from its directory.
  for (const char* e : {"/ -> only_sub", "only_sub -> only_sub/deeper", "pkg -> pkg/ab", "/ -> real.py", "/ -> .py"}) {
    const auto edges = edges_of(g, "contains");
    EXPECT_NE(std::find(edges.begin(), edges.end(), e), edges.end()) << e;
  }
}

// Both a tree without Python and a root that does not exist give only the root directory node and
// no edges, and the missing root does not make the build fail.
TEST(BuildGraph, RepositoriesWithoutPythonHaveOnlyTheRoot) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"README.md", "x"}, {"src/main.go", "package main\n"}});
  EXPECT_EQ(graph::serialize_graph(build_graph(tmp.path(), python_only())),
            R"({"v":1,"nodes":[["/",{"type":"directory"}]],"edges":[]})");
  EXPECT_EQ(graph::serialize_graph(build_graph(tmp / "missing", BuildGraphOptions{})),
            R"({"v":1,"nodes":[["/",{"type":"directory"}]],"edges":[]})");
}

TEST(BuildGraph, ATrailingSlashOnTheRootChangesNothing) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "import pkg.b\ndef f():\n    g()\n"}, {"pkg/__init__.py", ""},
                           {"pkg/b.py", "def g(): pass\n"}});
  // The build on "root/" must serialize byte for byte like the one on root. The imports edge from
  // a.py to pkg/b.py shows that this equality is not between two empty graphs.
  const std::string plain = graph::serialize_graph(build_graph(tmp.path(), BuildGraphOptions{}));
  EXPECT_EQ(graph::serialize_graph(build_graph(tmp.path().string() + "/", BuildGraphOptions{})), plain);
  EXPECT_NE(plain.find(R"(["a.py","pkg/b.py",{"type":"imports","alias":null}])"), std::string::npos);
}

// Two defs of f in one file: ids are unique, so there is one node, its code is the later
// definition's, and the file gets one contains edge per definition.
TEST(BuildGraph, ARepeatedDefinitionIsOneNodeWithTwoContainsEdges) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "def f():\n    return 1\n\ndef f():\n    return 2\n"}});
  const CodeGraph g = build_graph(tmp.path(), python_only());
  EXPECT_EQ(ids(g), (std::vector<std::string>{"/", "a.py", "a.py:f"}));
  EXPECT_EQ(g.code_text(*g.find("a.py:f")), "def f():\n    return 2");
  EXPECT_EQ(g.edges(*g.find("a.py"), *g.find("a.py:f")).size(), 2u);
}

// A directory whose name holds a backslash keeps it in its id, so it never
// takes the id of the file its name would spell with "/": that file keeps
// its node, attributes and edges whichever comes first.
TEST(BuildGraph, ADirectoryIdThatSpellsAFileIdDoesNotBreakTheBuild) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"c.py", "def g(): pass\n"}});
  // Pairs made in both orders, so that some are listed file first whatever
  // order the file system lists them in.
  for (int k = 0; k < 16; ++k) {
    std::string dir = "p";
    dir += std::to_string(k);
    const fs::path file = tmp / dir / "m.py";
    // The directory named p<k>\m.py holds only a text file, and its id keeps the backslash beside
    // the real file p<k>/m.py.
    const fs::path spelled = tmp / (dir + "\\m.py") / "notes.txt";
    if (k % 2 == 0) testenv::write_file(file, "import c\n");
    testenv::write_file(spelled, "x");
    if (k % 2 == 1) testenv::write_file(file, "import c\n");
  }
  // For both readers, each p<k>/m.py must still exist, keep its single imports edge to c.py, and
  // keep a node type; lost counts file nodes left with type None.
  size_t lost = 0;
  for (const bool tree_sitter_only : {false, true}) {
    BuildGraphOptions o;
    o.tree_sitter_only = tree_sitter_only;
    const CodeGraph g = build_graph(tmp.path(), o);
    for (int k = 0; k < 16; ++k) {
      std::string id = "p";
      id += std::to_string(k);
      id += "/m.py";
      ASSERT_TRUE(g.contains(id)) << id;
      EXPECT_EQ(g.edges(*g.find(id), *g.find("c.py")).size(), 1u) << id;
      if (g.type(*g.find(id)) == graph::NodeType::None) ++lost;
    }
  }
  EXPECT_EQ(lost, 0u);
}

TEST(BuildGraph, ResolvesCallsBasesAndLocalImports) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {
                              {"a.py",
                               "from b import helper as helper\n"
                               "import util as u\n"
                               "class X:\n    def save(self): pass\n"
                               "class Y:\n    def save(self): pass\n"
                               "def caller():\n    save()\n    save()\n    save()\n    helper()\n    u()\n    u()\n"
                               "def local():\n    import util\n    nowhere()\n"
                               "class Z(X, Y, Missing):\n    pass\n"},
                              {"b.py", "def helper(): pass\n"},
                              {"util.py", "def tool(): pass\n"},
                          });
  // The unknown call nowhere() and the unknown base Missing resolve to nothing and add no edge.
  // u() reaches the module node util.py itself, since u names that module.
  const CodeGraph g = build_graph(tmp.path(), python_only());
  // A name called again, also one only an import alias gives, links once.
  EXPECT_EQ(edges_of(g, "invokes"),
            (std::vector<std::string>{"a.py:caller -> a.py:X.save", "a.py:caller -> a.py:Y.save",
                                      "a.py:caller -> b.py:helper", "a.py:caller -> b.py:helper",
                                      "a.py:caller -> util.py"}));
  EXPECT_EQ(edges_of(g, "inherits"), (std::vector<std::string>{"a.py:Z -> a.py:X", "a.py:Z -> a.py:Y"}));
  // A file's imports are found at any depth; the local one also starts at its function.
  EXPECT_EQ(edges_of(g, "imports"), (std::vector<std::string>{"a.py -> b.py:helper", "a.py -> util.py",
                                                               "a.py -> util.py", "a.py:local -> util.py"}));
}

TEST(BuildGraph, ResolvingChosenDefinitionsAgainAddsTheirEdgesAgain) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "import b\nclass A(b.B):\n    def run(self):\n        b.helper()\n"
                                    "def f():\n    import b\n    A().run()\n"},
                           {"b.py", "class B: pass\ndef helper(): pass\n"}});
  // A subclasses b.B through the file-level import, A.run calls b.helper, and f imports b locally,
  // so f has a local imports edge that a second resolution repeats.
  CodeGraph g = build_graph(tmp.path(), python_only());
  const auto invokes = edges_of(g, "invokes");
  const auto inherits = edges_of(g, "inherits");
  const auto imports = edges_of(g, "imports");
  // A().run() calls run, then A.
  EXPECT_EQ(invokes, (std::vector<std::string>{"a.py:A.run -> b.py:helper", "a.py:f -> a.py:A.run",
                                               "a.py:f -> a.py:A"}));
  // Only f and A are resolved again. Their invokes and inherits edges are added a second time
  // beside the first, while A.run is not chosen, so its edge to helper stays single.
  std::vector<NodeRef> chosen{*g.find("a.py:f"), *g.find("a.py:A")};
  resolve_definitions(g, tmp.path(), python_only(), chosen);
  EXPECT_EQ(edges_of(g, "invokes"),
            (std::vector<std::string>{"a.py:A.run -> b.py:helper", "a.py:f -> a.py:A.run", "a.py:f -> a.py:A.run",
                                      "a.py:f -> a.py:A", "a.py:f -> a.py:A"}));
  EXPECT_EQ(edges_of(g, "inherits"), (std::vector<std::string>{"a.py:A -> b.py:B", "a.py:A -> b.py:B"}));
  EXPECT_EQ(edges_of(g, "imports").size(), imports.size() + 1);  // f's local import once more
}

TEST(BuildGraph, ShortNameFallbackReachesNodesOutsideTheScope) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "def f():\n    run()\n    other()\n"},
                           {"other/b.py", "def run(): pass\nclass K:\n    def run(self): pass\n"}});
  BuildGraphOptions o = python_only();
  // With the option off, neither run nor other is visible from a.py, so there are no invokes edges
  // at all.
  EXPECT_TRUE(edges_of(build_graph(tmp.path(), o), "invokes").empty());
  o.short_name_fallback = true;
  // With the option on, run reaches both nodes of that short name, the function and the method
  // K.run, and other reaches the directory node other.
  EXPECT_EQ(edges_of(build_graph(tmp.path(), o), "invokes"),
            (std::vector<std::string>{"a.py:f -> other/b.py:run", "a.py:f -> other/b.py:K.run", "a.py:f -> other"}));
}

TEST(BuildGraph, TestFilesGetTestedByEdges) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"src/app.py", "class App: pass\ndef run(): pass\n"},
                           {"tests/test_app.py", "from src.app import App, run\nimport src.app\n"}});
  // The test file imports src.app twice, by from-import and plain import, and still gives one
  // tested_by edge from the module to the test file.
  const CodeGraph g = build_graph(tmp.path(), BuildGraphOptions{});
  EXPECT_EQ(edges_of(g, "tested_by"), (std::vector<std::string>{"src/app.py -> tests/test_app.py"}));
}

TEST(BuildGraph, ProfileLines) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "def f(): pass\n"}});
  std::string err;
  {
    // Set even to an empty value, the variable turns profiling on.
    testenv::ScopedEnv profile("QUORVEL_PROFILE", "");
    testing::internal::CaptureStderr();
    (void)build_graph(tmp.path(), python_only());
    err = testing::internal::GetCapturedStderr();
  }
  // Five labels in this order, one line each, each starting with "  [profile] <label> ("; no code
  // facts are read here, so there is no sixth line.
  const char* labels[] = {"walk + analyze_file done", "file-level imports done", "invokes/inherits resolution done",
                          "multilang done", "build_graph total"};
  size_t at = 0;
  for (const char* label : labels) {
    const std::string head = std::string("  [profile] ") + label + " (";
    ASSERT_EQ(err.compare(at, head.size(), head), 0) << err;
    const size_t end = err.find('\n', at);
    EXPECT_NE(err.find("s elapsed total ", at), std::string::npos);
    at = end + 1;
  }
  // Nothing may follow the fifth line.
  EXPECT_EQ(at, err.size());
  // With the variable unset, the build writes nothing to standard error.
  testenv::ScopedEnv off("QUORVEL_PROFILE", std::nullopt);
  testing::internal::CaptureStderr();
  (void)build_graph(tmp.path(), python_only());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A few packages of the Python standard library installed here, copied into
// a fresh directory: real code with packages, relative imports and classes.
fs::path stdlib_sample(const testenv::TempDir& tmp) {
  // Asks python3 for its stdlib directory; the printed path's trailing newlines are trimmed before
  // it is joined with the package and file names.
  const auto out = process::run({"python3", "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"}, {});
  std::string lib = out.ok() ? out->out : std::string();
  while (!lib.empty() && lib.back() == '\n') lib.pop_back();
  const fs::path root = tmp / "lib";
  fs::create_directories(root);
  for (const char* p : {"json", "email", "unittest", "asyncio", "collections", "importlib"}) {
    fs::copy(fs::path(lib) / p, root / p, fs::copy_options::recursive);
  }
  for (const char* f : {"typing.py", "functools.py", "os.py", "enum.py", "dataclasses.py", "argparse.py"}) {
    fs::copy(fs::path(lib) / f, root / f);
  }
  return root;
}

// A build handed a listing of the tree reads the files it would have found
// by walking: the same graph and the same facts, the filter still applied.
TEST(BuildGraph, AListingOfTheTreeGivesTheWalkedBuild) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {{"a.py", "import pkg.b\ndef f():\n    g()\n"},
                           {"pkg/b.py", "def g(): pass\n"},
                           {"pkg/empty/.keep", ""},
                           {"node_modules/m/x.py", "def h(): pass\n"},
                           {"node_modules/m/x.js", "function h() {}\n"},
                           {".github/w.py", "def w(): pass\n"},
                           {"web/app.ts", "import { u } from './util';\nexport function run() { u(); }\n"},
                           {"web/util.ts", "export function u() {}\n"},
                           {"web/left_out.ts", "export function l() {}\n"},
                           {"go/main.go", "package main\nfunc main() {}\n"},
                           {"vendor/v.go", "package v\n"},
                           {"docs/README.md", "# docs\n"},
                           {"run.sh", "echo hi\n"}});
  // Leaves one TypeScript file out, so the filter is seen to apply to files from the listing as it
  // does to walked ones.
  const auto take = [](std::string_view rel) { return rel != "web/left_out.ts"; };
  // The listing skips only directories named .git and .github, so node_modules, vendor and docs
  // are listed, and the build must arrive at the walked result from it.
  const walk::Listing listing = walk::list_tree(tmp.path(), [](const walk::Entry& e) {
    return e.kind != walk::Kind::Directory || (e.name != ".git" && e.name != ".github");
  });
  std::string graphs[2];
  std::vector<std::string> facts[2];
  for (const bool listed : {false, true}) {
    BuildGraphOptions o;
    o.file_filter = take;
    o.listing = listed ? &listing : nullptr;
    std::vector<code_facts::Facts> read;
    o.code_facts = &read;
    graphs[listed] = graph::serialize_graph(build_graph(tmp.path(), o));
    // Only each fact's path is kept, in the order the facts were produced, so that order is
    // compared across the two runs as well.
    for (const code_facts::Facts& f : read) facts[listed].push_back(f.path);
  }
  EXPECT_TRUE(graphs[0] == graphs[1]);
  EXPECT_EQ(facts[0], facts[1]);
  // Sorted here because the set of files read matters, not their order: node_modules/m/x.py is
  // among them, while .github/w.py, web/left_out.ts, vendor/v.go and the non-code files are not.
  std::vector<std::string> read = facts[1];
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"a.py", "go/main.go", "node_modules/m/x.py", "pkg/b.py", "web/app.ts",
                                            "web/util.ts"}));
}

TEST(BuildGraph, TheSameGraphWithOneThreadAndWithAll) {
  testenv::TempDir tmp;
  const fs::path root = stdlib_sample(tmp);
  // A file the Python parser rejects, so that fallback notes are printed too.
  testenv::write_file(root / "json/old.py", "print 'x'\ndef f():\n    print 'y'\n");
  for (const bool tree_sitter_only : {false, true}) {
    BuildGraphOptions o;
    o.tree_sitter_only = tree_sitter_only;
    std::string one, all, one_err, all_err;
    ast::FallbackNotes one_notes, all_notes;
    {
      // Within this block TBB runs with at most one thread; the second build runs with all of
      // them.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      o.fallback_notes = &one_notes;
      testing::internal::CaptureStderr();
      one = graph::serialize_graph(build_graph(root, o));
      one_err = testing::internal::GetCapturedStderr();
    }
    o.fallback_notes = &all_notes;
    testing::internal::CaptureStderr();
    all = graph::serialize_graph(build_graph(root, o));
    all_err = testing::internal::GetCapturedStderr();
    // Graphs, captured standard error and fallback counts must match across thread counts. Only
    // the run with the Python parser writes notes and counts fallbacks, because of json/old.py;
    // tree-sitter alone gives neither.
    EXPECT_EQ(one.size(), all.size());
    EXPECT_TRUE(one == all);
    EXPECT_EQ(one_err, all_err);
    EXPECT_EQ(one_err.empty(), tree_sitter_only);
    EXPECT_EQ(one_notes.count(), all_notes.count());
    EXPECT_EQ(one_notes.count() == 0, tree_sitter_only);
    // The serialized graph must also parse back and serialize to the same text.
    auto back = graph::parse_serialized_graph(all);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(graph::serialize_graph(*back) == all);
  }
}

// The indexed resolution gives, for every definition and every name, the
// targets of the name table made from the definition's whole scope, both
// from the index of the whole graph and from the index of the part that
// the definitions of the definition's file see; returns the number of
// names compared.
size_t expect_index_matches_listed_scopes(const CodeGraph& g, const fs::path& root) {
  // index covers the whole graph, while part is built per file from just that file's definitions
  // and covers what they see.
  const graph::ScopeIndex index(g);
  std::map<std::string, std::vector<NodeRef>, std::less<>> by_file;
  for (const NodeRef d : g.nodes()) {
    if (g.type(d) == graph::NodeType::Function || g.type(d) == graph::NodeType::Class) {
      by_file[std::string(graph::file_part(g.id(d)))].push_back(d);
    }
  }
  size_t checked = 0;
  std::vector<NodeRef> got;
  ast::FallbackNotes notes;  // tree-sitter alone: none
  for (const auto& [file, definitions] : by_file) {
    const graph::ScopeIndex part(g, definitions);
    for (const NodeRef d : definitions) {
      const auto code = g.code_text(d);
      for (const bool all_candidates : {true, false}) {
        // The reference is the plain resolution with tree-sitter alone, computed once per
        // all_candidates setting. Each name it has targets for must give the same ids in the same
        // order from both indexes.
        const ResolvedDefinition plain =
            resolve_definition({std::string(g.id(d)), std::string(*code), g.type(d) == graph::NodeType::Function}, g,
                               root, all_candidates, true, notes);
        for (const graph::ScopeIndex* from : {&index, &part}) {
          const graph::ScopeIndex::Lookup lookup = from->lookup(d);
          const char* which = from == &index ? " whole" : " part";
          for (const auto& [name, want] : plain.targets) {
            lookup.targets(name, all_candidates, got);
            std::vector<std::string> got_ids;
            for (const NodeRef n : got) got_ids.emplace_back(g.id(n));
            EXPECT_EQ(got_ids, want) << g.id(d) << " " << name << " all " << all_candidates << which;
            ++checked;
          }
          // A called name the plain resolution left without targets must get none from either
          // index.
          for (const auto& name : plain.calls) {
            if (plain.targets.contains(name)) continue;
            lookup.targets(name, all_candidates, got);
            EXPECT_TRUE(got.empty()) << g.id(d) << " " << name << which;
          }
        }
      }
    }
  }
  // The count of names compared, which callers bound from below so the check is not vacuous.
  return checked;
}

// Resolving a few definitions again (their resolution edges dropped) gives
// the graph the full build gave, whether the index covers the whole graph
// (names nobody sees fall back to every node of the name) or only what
// those definitions see: shadowing, aliases, package files reached through
// imports, nested definitions, and names defined only where they cannot be
// seen.
TEST(BuildGraph, ResolvingAFewDefinitionsAgainGivesTheFullBuild) {
  testenv::TempDir tmp;
  write_files(tmp.path(), {
                              {"pkg/__init__.py", "from .impl import helper as h2\nfrom . import sub\nfrom . import inner\n"},
                              {"pkg/inner/__init__.py", "def deep(): pass\n"},
                              {"pkg/impl.py", "def helper(): pass\nclass Base:\n    def run(self):\n        return helper()\n"},
                              {"pkg/sub.py", "def tool(): pass\n"},
                              {"a.py", "import pkg\nfrom pkg.impl import Base as B, helper\nfrom pkg import sub as s\n\n"
                                       "def helper():\n    pass\n\n"
                                       "class C(B):\n    def run(self):\n        helper()\n        h2()\n"
                                       "        s.tool()\n        tool()\n        deep()\n        unknown_name()\n"
                                       "    def helper(self):\n        run()\n        import pkg.sub\n\n"
                                       "def outer():\n    def inner():\n        helper()\n    inner()\n    Base()\n"},
                              {"b.py", "from a import *\ndef tool(): pass\ndef unrelated():\n    helper()\n    run()\n"},
                          });
  // Four option combinations, each compared with the full build made under the same options.
  for (const bool fallback : {false, true}) {
    for (const bool all_candidates : {true, false}) {
      BuildGraphOptions o = python_only();
      o.all_candidates = all_candidates;
      o.short_name_fallback = fallback;
      const std::string want = graph::serialize_graph(build_graph(tmp.path(), o));
      for (const char* file : {"a.py", "b.py", "pkg/impl.py"}) {
        // A fresh graph per file, parsed from the serialization, so each file's resolution starts
        // again from the full graph.
        auto g = graph::parse_serialized_graph(want);
        ASSERT_TRUE(g.ok());
        std::vector<NodeRef> definitions;
        for (const NodeRef n : g->nodes()) {
          const graph::NodeType type = g->type(n);
          const bool definition = type == graph::NodeType::Function || type == graph::NodeType::Class;
          if (definition && graph::file_part(g->id(n)) == file) definitions.push_back(n);
        }
        // Only the edge kinds resolution makes are dropped; contains edges stay, as
        // resolve_definitions requires of the graph.
        const auto resolved = [](graph::EdgeKind k) {
          return k == graph::EdgeKind::Invokes || k == graph::EdgeKind::Inherits || k == graph::EdgeKind::Imports;
        };
        size_t dropped = 0;
        for (const NodeRef d : definitions) {
          std::vector<NodeRef> targets;
          // The targets are collected before any edge is removed, so the removals do not run while
          // succ(d) is being iterated.
          for (const graph::Neighbor to : g->succ(d)) targets.push_back(to.node);
          for (const NodeRef t : targets) dropped += g->remove_edges_if(d, t, resolved);
        }
        // Each chosen file had edges to drop, so getting the full build back is not trivial.
        EXPECT_GT(dropped, 0u) << file;
        resolve_definitions(*g, tmp.path(), o, definitions);
        EXPECT_EQ(graph::serialize_graph(*g), want) << file << " fallback " << fallback << " all " << all_candidates;
      }
    }
  }
}

TEST(BuildGraph, IndexedScopesMatchTheListedScopes) {
  testenv::TempDir tmp;
  const fs::path root = stdlib_sample(tmp);
  const CodeGraph g = build_graph(root, python_only());
  // More than ten thousand name comparisons over real standard-library code.
  EXPECT_GT(expect_index_matches_listed_scopes(g, root), 10000u);
}

// A module imported again, or a class defined again, lists the same nodes
// once more: the index lists them once and still answers as the whole
// scope does, also for the last node of a name. So a few kilobytes of such
// text cannot make the build take minutes and gigabytes.
TEST(BuildGraph, RepeatedImportsAndDefinitionsAreListedOnce) {
  testenv::TempDir tmp;
  std::string repeated_class = "class A:\n";
  // Class B is defined three times inside A, each time with its own x.
  for (int i = 0; i < 3; ++i) repeated_class += "    class B:\n        def x(self): pass\n";
  write_files(tmp.path(), {
                              {"a.py", "import b\nimport c\nimport b\n"
                                       "from b import K\nfrom c import K\nfrom b import K\n"
                                       "import c2\nimport pkg\ndef f():\n    x()\n    K()\n    m()\n    y()\n"},
                              {"b.py", "def x(): pass\nclass K:\n    def m(self): pass\n"},
                              {"c.py", "def x(): pass\nclass K:\n    def m(self): pass\n"},
                              {"c2.py", "def y(): pass\n"},
                              {"pkg/__init__.py", "def y(): pass\n"},
                              {"d.py", repeated_class + "import b\nfrom b import K\nimport b\ndef g():\n    x()\n"},
                          });
  const CodeGraph g = build_graph(tmp.path(), python_only());
  EXPECT_GT(expect_index_matches_listed_scopes(g, tmp.path()), 20u);
  // The package's members come first, as a reached package file, and again
  // last, as a.py's own import: the last y is the package's.
  const graph::ScopeIndex index(g);
  std::vector<NodeRef> got;
  // With all_candidates false, only the last visible node of y is returned.
  index.lookup(*g.find("a.py:f")).targets("y", false, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(g.id(got[0]), "pkg/__init__.py:y");

  // Twenty thousand repeated imports and twenty thousand nested class definitions. The build must
  // complete, and f still gets exactly one invokes edge to b.py:x.
  std::string many_imports;
  for (int i = 0; i < 20000; ++i) many_imports += "import b\n";
  std::string many_classes = "class A:\n";
  for (int i = 0; i < 20000; ++i) many_classes += "    class B:\n        def x(self): pass\n";
  write_files(tmp.path(), {{"a.py", many_imports + "def f():\n    x()\n"}, {"d.py", many_classes}});
  const CodeGraph big = build_graph(tmp.path(), python_only());
  EXPECT_EQ(big.edges(*big.find("a.py:f"), *big.find("b.py:x")).size(), 1u);
}

}  // namespace
}  // namespace build
