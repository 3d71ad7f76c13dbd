// What one definition can see: the node ids its calls and base classes may
// name, found from the graph's "contains" edges (its own nested definitions,
// the members of the classes around it, its file's other definitions) and
// "imports" edges (what its file and the package files reached from it
// import), with the aliases those imports bind.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"

namespace graph {

struct SymbolScope {
  // Every visible node, in the order found; repeats stay.
  std::vector<NodeRef> candidates;
  // Alias -> the node it names: the first binding of an alias fixes its
  // place, the last its target.
  std::vector<std::pair<std::string, NodeRef>> aliases;
};

// The scope of the definition with this id (any id is accepted; one that is
// not a node has an empty scope). The graph is only read. A damaged graph
// whose "contains" edges form a cycle gives a finite scope.
SymbolScope symbol_scope(const CodeGraph& g, std::string_view id);

// The package files ("__init__.py" file nodes) that the file's "imports"
// edges reach, and those of the package files reached, depth first, each
// once, in the order reached.
std::vector<NodeRef> reached_package_files(const CodeGraph& g, NodeRef file);

// What container holds through "contains" edges, entering classes, leaving
// out skip and what it holds. The memo keeps the lists already made within
// one scope computation.
using ContainedMemo = std::map<std::pair<NodeRef, NodeRef>, std::vector<NodeRef>>;
std::vector<NodeRef> contained_symbols(const CodeGraph& g, NodeRef skip, NodeRef container, ContainedMemo& memo);

}  // namespace graph
