/*
 * Checks symbol_scope on small hand-built graphs by flattening its candidates and aliases into
 * space-separated strings of node ids, so one comparison pins both the order and the repeats.
 * nested_file gives one file of nested classes and functions; the other tests add import edges,
 * package files, a broken containment chain and containment cycles. The last test also builds a
 * ScopeIndex over a cyclic graph and checks that its lookups name the same nodes symbol_scope
 * lists.
 */
#include "graph/scope.hpp"

#include <gtest/gtest.h>

#include "graph/imports.hpp"
#include "graph/scope_index.hpp"

namespace graph {
namespace {

Attrs node_of(const char* type) { return type_attrs(type); }

void contains(CodeGraph& g, const std::string& from, const std::string& to) {
  add_edge(g, from, to, type_attrs("contains"));
}

// An import edge from one node to another, carrying the alias when one is given.
void imports(CodeGraph& g, const std::string& from, const std::string& to, std::optional<std::string> alias = {}) {
  add_edge(g, from, to, import_edge_attrs(alias));
}

// Ids joined by single spaces in the order symbol_scope lists them, repeats kept; an id with no
// scope gives the empty string.
std::string candidates(const CodeGraph& g, std::string_view id) {
  std::string out;
  for (const NodeRef n : symbol_scope(g, id).candidates) out += (out.empty() ? "" : " ") + std::string(g.id(n));
  return out;
}

// Each alias as alias=target, in the order symbol_scope gives them.
std::string aliases(const CodeGraph& g, std::string_view id) {
  std::string out;
  for (const auto& [alias, n] : symbol_scope(g, id).aliases) {
    out += (out.empty() ? "" : " ") + alias + "=" + std::string(g.id(n));
  }
  return out;
}

// a.py: def f (with nested g); class C with methods m and n; m holds class K
// with method k.
CodeGraph nested_file() {
  CodeGraph g;
  add_node(g, "a.py", node_of("file"));
  for (const char* f : {"a.py:f", "a.py:f.g", "a.py:C.m", "a.py:C.m.K.k", "a.py:C.n"}) add_node(g, f, node_of("function"));
  for (const char* c : {"a.py:C", "a.py:C.m.K"}) add_node(g, c, node_of("class"));
  contains(g, "a.py", "a.py:f");
  contains(g, "a.py:f", "a.py:f.g");
  contains(g, "a.py", "a.py:C");
  contains(g, "a.py:C", "a.py:C.m");
  contains(g, "a.py:C.m", "a.py:C.m.K");
  contains(g, "a.py:C.m.K", "a.py:C.m.K.k");
  contains(g, "a.py:C", "a.py:C.n");
  return g;
}

TEST(SymbolScope, ClimbsTheContainmentChain) {
  const CodeGraph g = nested_file();
  // Climbing from a.py:f: f's contents (f.g), then the file's contents without f itself. A class
  // brings its members (C.m, C.n) and their members (C.m.K.k), but a function found on the way
  // does not bring its nested g.
  EXPECT_EQ(candidates(g, "a.py:f"), "a.py:f.g a.py:C a.py:C.m a.py:C.n");
  // From C.m: its own K and K.k, then C without C.m (C.n), then the file without C (f).
  EXPECT_EQ(candidates(g, "a.py:C.m"), "a.py:C.m.K a.py:C.m.K.k a.py:C.n a.py:f");
  EXPECT_EQ(candidates(g, "a.py"), "a.py:f a.py:C a.py:C.m a.py:C.n");
  EXPECT_EQ(candidates(g, "missing"), "");
  EXPECT_EQ(aliases(g, "missing"), "");
}

TEST(SymbolScope, ABrokenChainHasNoImports) {
  CodeGraph g = nested_file();
  add_node(g, "b.py", node_of("file"));
  add_node(g, "b.py:h", node_of("function"));
  imports(g, "a.py", "b.py", "bee");
  // a.py:x has a parent, but the chain from it reaches no file, so nothing above the break adds a
  // file scope or imports.
  contains(g, "orphan", "a.py:x");  // "orphan" is no file and has no parent
  add_node(g, "a.py:x.y", node_of("function"));
  contains(g, "a.py:x", "a.py:x.y");
  EXPECT_EQ(candidates(g, "a.py:x.y"), "");
  EXPECT_EQ(candidates(g, "a.py:x"), "a.py:x.y");
  EXPECT_EQ(aliases(g, "a.py:x"), "");
  // Definitions whose chain does reach a.py see its import alias.
  EXPECT_EQ(aliases(g, "a.py:f"), "bee=b.py");
}

TEST(SymbolScope, ImportsAndAliases) {
  CodeGraph g;
  for (const char* f : {"a.py", "b.py", "pkg/__init__.py"}) add_node(g, f, node_of("file"));
  add_node(g, "a.py:run", node_of("function"));
  contains(g, "a.py", "a.py:run");
  add_node(g, "pkg/__init__.py:parse", node_of("function"));
  contains(g, "pkg/__init__.py", "pkg/__init__.py:parse");
  add_node(g, "b.py:B", node_of("class"));
  add_node(g, "b.py:B.m", node_of("function"));
  add_node(g, "b.py:top", node_of("function"));
  contains(g, "b.py", "b.py:B");
  contains(g, "b.py:B", "b.py:B.m");
  contains(g, "b.py", "b.py:top");
  imports(g, "b.py", "pkg/__init__.py");  // b.py's own imports are not followed
  imports(g, "a.py", "pkg/__init__.py:parse", "p");
  imports(g, "a.py", "b.py");
  imports(g, "a.py", "b.py:B", "p");      // the same alias again: the later target wins
  imports(g, "a.py", "ghost", "gh");      // a node of no kind: bound, not a candidate
  // Imports are taken in edge order: the imported function alone, then b.py's members, then class
  // B's member and B itself. Repeats are kept, and ghost, a node of no kind, adds nothing.
  EXPECT_EQ(candidates(g, "a.py:run"),
            "pkg/__init__.py:parse b.py:B b.py:B.m b.py:top b.py:B.m b.py:B");
  EXPECT_EQ(aliases(g, "a.py:run"), "p=b.py:B gh=ghost");
}

TEST(SymbolScope, PackageFilesAreReachedDepthFirst) {
  CodeGraph g;
  for (const char* f : {"a.py", "pkg/__init__.py", "pkg/sub/__init__.py"}) add_node(g, f, node_of("file"));
  add_node(g, "a.py:run", node_of("function"));
  contains(g, "a.py", "a.py:run");
  add_node(g, "pkg/__init__.py:p", node_of("function"));
  contains(g, "pkg/__init__.py", "pkg/__init__.py:p");
  add_node(g, "pkg/sub/__init__.py:s", node_of("function"));
  contains(g, "pkg/sub/__init__.py", "pkg/sub/__init__.py:s");
  imports(g, "a.py", "pkg/__init__.py");
  imports(g, "pkg/__init__.py", "pkg/sub/__init__.py", "sub");
  // pkg's members, pkg's import of sub, sub's members as a reached package,
  // then a.py's own import of pkg.
  EXPECT_EQ(candidates(g, "a.py:run"),
            "pkg/__init__.py:p pkg/sub/__init__.py:s pkg/sub/__init__.py:s pkg/__init__.py:p");
  // An alias from an import made by a reached package file is in scope too.
  EXPECT_EQ(aliases(g, "a.py:run"), "sub=pkg/sub/__init__.py");

  CodeGraph h;
  for (const char* f : {"a.py", "x1/__init__.py", "x2/__init__.py", "y1/__init__.py", "y2/__init__.py"}) {
    add_node(h, f, node_of("file"));
    add_node(h, std::string(f) + ":d", node_of("function"));
    contains(h, f, std::string(f) + ":d");
  }
  imports(h, "a.py", "x1/__init__.py");
  imports(h, "a.py", "x2/__init__.py");
  imports(h, "x1/__init__.py", "y1/__init__.py");
  imports(h, "x2/__init__.py", "y2/__init__.py");
  // Package members come in the order reached: x1, x2, y2, y1.
  EXPECT_EQ(candidates(h, "a.py:d"),
            "x1/__init__.py:d y1/__init__.py:d x2/__init__.py:d y2/__init__.py:d y2/__init__.py:d "
            "y1/__init__.py:d x1/__init__.py:d x2/__init__.py:d");
}

TEST(SymbolScope, ContainsCyclesEnd) {
  CodeGraph g;
  add_node(g, "a.py", node_of("file"));
  add_node(g, "a.py:A", node_of("class"));
  add_node(g, "a.py:B", node_of("class"));
  contains(g, "a.py", "a.py:A");
  contains(g, "a.py:A", "a.py:B");
  contains(g, "a.py:B", "a.py:A");
  add_node(g, "x:f", node_of("function"));
  contains(g, "x:g", "x:f");
  contains(g, "x:f", "x:g");
  // Containment cycles stop: from B, the climb meets A and does not loop back through B.
  EXPECT_EQ(candidates(g, "a.py:B"), "a.py:A");
  // From the file, A, then B inside it, then A again once through the cycle, and no further.
  EXPECT_EQ(candidates(g, "a.py"), "a.py:A a.py:B a.py:A");
  // x:f and x:g contain each other and reach no file: each sees only the other.
  EXPECT_EQ(candidates(g, "x:f"), "x:g");
  // The index of all scopes ends on the same graph and gives the same names.
  const ScopeIndex index(g);
  std::vector<NodeRef> got;
  index.lookup(*g.find("a.py:B")).targets("A", true, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(g.id(got[0]), "a.py:A");
  index.lookup(*g.find("x:f")).targets("g", true, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(g.id(got[0]), "x:g");
  EXPECT_EQ(candidates(g, "x:g"), "x:f");
  index.lookup(*g.find("x:g")).targets("f", true, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(g.id(got[0]), "x:f");
}

}  // namespace
}  // namespace graph
