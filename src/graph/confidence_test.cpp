/*
 * A table-driven test that checks the graph-walking edge_confidence and ConfidenceIndex against
 * each other and against the expected rate for each case. Each case builds a fresh graph from its
 * import edges and adds one invokes edge, so "a.py:f" and "b.py:g" are always nodes.
 */
#include "graph/confidence.hpp"

#include <gtest/gtest.h>

#include "graph/imports.hpp"

namespace confidence {
namespace {

using graph::add_edge;
using graph::CodeGraph;

// One case: a label for failure messages, the import edges to add, the edge to rate and the
// expected rate.
struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> imports;  // import edges of the graph
  const char* source;
  const char* target;
  const char* kind;
  double want;
};

TEST(EdgeConfidence, Rules) {
  const Case cases[] = {
      {"same file", {}, "a.py:f", "a.py:g", "invokes", 1.0},
      {"file to its definition", {}, "a.py", "a.py:f", "contains", 1.0},
      {"import", {}, "a.py", "b.py", "imports", 0.95},
      {"file imports file", {{"a.py", "b.py"}}, "a.py:f", "b.py:g", "invokes", 0.9},
      {"file imports the target", {{"a.py", "b.py:g"}}, "a.py:f", "b.py:g", "invokes", 0.9},
      {"file imports another definition", {{"a.py", "b.py:h"}}, "a.py:f", "b.py:g", "invokes", 0.9},
      {"sibling imports the target", {{"a.py:k", "b.py:g"}}, "a.py:f", "b.py:g", "invokes", 0.9},
      {"local import of the file only", {{"a.py:f", "b.py"}}, "a.py:f", "b.py:g", "invokes", 0.5},
      {"no import", {{"c.py", "b.py"}}, "a.py:f", "b.py:g", "invokes", 0.5},
      {"inherits", {}, "a.py:C", "b.py:B", "inherits", 0.9},
      {"tested_by", {{"a.py", "b.py"}}, "a.py", "b.py", "tested_by", 0.5},
      {"documents", {}, "README.md", "a.py", "documents", 0.5},
      {"contains across files", {}, "pkg", "pkg/a.py", "contains", 0.5},
      {"no nodes, same file", {}, "x.py:a", "x.py:b", "whatever", 1.0},
      {"no nodes, invokes", {}, "x.py:a", "y.py:b", "invokes", 0.5},
  };
  for (const Case& c : cases) {
    CodeGraph g;
    for (const auto& [from, to] : c.imports) add_edge(g, from, to, graph::import_edge_attrs(std::nullopt));
    // This edge makes "a.py:f" and "b.py:g" nodes in every graph. In the "sibling imports the
    // target" case, the target therefore has predecessors to walk.
    add_edge(g, "a.py:f", "b.py:g", graph::type_attrs("invokes"));
    // Exact equality is used because rate() returns one of its constants unchanged.
    EXPECT_EQ(edge_confidence(g, c.source, c.target, c.kind), c.want) << c.what;
    EXPECT_EQ(ConfidenceIndex(g).edge_confidence(c.source, c.target, c.kind), c.want) << c.what;
  }
}

}  // namespace
}  // namespace confidence
