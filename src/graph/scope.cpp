/*
 * Collects the nodes a definition can see by walking the graph's "contains" and "imports" edges,
 * reading the graph only. symbol_scope climbs from the definition through contains_parent to its
 * file, and at each level contained_symbols lists what the container holds, minus the branch it
 * came from. It then adds what the package files found by reached_package_files hold, and what
 * those and the file import. One ContainedMemo, keyed by (skip, container), is shared by every
 * listing in one scope computation, so a container listed again with the same skip is walked once.
 */
#include "graph/scope.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace graph {

namespace {

// Pre-order, entering classes; a class already being entered higher up
// (a "contains" cycle) is listed but not entered again.
void list_contained(const CodeGraph& g, NodeRef skip, NodeRef container, std::vector<NodeRef>& path,
                    std::vector<NodeRef>& out, ContainedMemo& memo) {
  // path holds the classes being entered above this call, so a contains cycle stops instead of
  // recursing forever; it is popped on return so that sibling branches may enter the same class.
  path.push_back(container);
  for (const Neighbor nb : g.succ(container)) {
    for (size_t i = 0; i < nb.edges.size(); ++i) {
      // Each parallel Contains edge lists the node again; skip and its whole subtree are left out
      // because skip is never entered.
      if (nb.edges.kind(i) != EdgeKind::Contains || nb.node == skip) continue;
      out.push_back(nb.node);
      if (g.type(nb.node) != NodeType::Class) continue;
      if (std::find(path.begin(), path.end(), nb.node) != path.end()) continue;
      if (const auto hit = memo.find({skip, nb.node}); hit != memo.end()) {
        out.insert(out.end(), hit->second.begin(), hit->second.end());
        continue;
      }
      const size_t from = out.size();
      list_contained(g, skip, nb.node, path, out, memo);
      // The memo keeps only what this call appended, the entries below nb.node, so a later hit can
      // splice them in right after nb.node itself is listed.
      memo[{skip, nb.node}] = std::vector<NodeRef>(out.begin() + static_cast<ptrdiff_t>(from), out.end());
    }
  }
  path.pop_back();
}

// The first predecessor joined by a Contains edge is taken as the parent; a node with none has no
// parent.
std::optional<NodeRef> contains_parent(const CodeGraph& g, NodeRef n) {
  for (const Neighbor nb : g.pred(n)) {
    if (nb.edges.has_kind(EdgeKind::Contains)) return nb.node;
  }
  return std::nullopt;
}

bool is_package_file(const CodeGraph& g, NodeRef n) {
  return g.type(n) == NodeType::File && g.id(n).ends_with("__init__.py");
}

}  // namespace

std::vector<NodeRef> contained_symbols(const CodeGraph& g, NodeRef skip, NodeRef container, ContainedMemo& memo) {
  if (const auto hit = memo.find({skip, container}); hit != memo.end()) return hit->second;
  std::vector<NodeRef> out;
  std::vector<NodeRef> path;
  list_contained(g, skip, container, path, out, memo);
  memo[{skip, container}] = out;
  return out;
}

std::vector<NodeRef> reached_package_files(const CodeGraph& g, NodeRef file) {
  std::vector<NodeRef> packages;
  // The start file is marked visited, so an import cycle back to it never lists it.
  std::unordered_set<NodeRef> visited{file};
  std::vector<NodeRef> stack{file};
  while (!stack.empty()) {
    const NodeRef f = stack.back();
    stack.pop_back();
    for (const Neighbor nb : g.succ(f)) {
      for (size_t i = 0; i < nb.edges.size(); ++i) {
        if (nb.edges.kind(i) != EdgeKind::Imports || visited.contains(nb.node) || !is_package_file(g, nb.node)) {
          continue;
        }
        packages.push_back(nb.node);
        visited.insert(nb.node);
        stack.push_back(nb.node);
      }
    }
  }
  return packages;
}

SymbolScope symbol_scope(const CodeGraph& g, std::string_view id) {
  SymbolScope scope;
  const auto d = g.find(id);
  if (!d) return scope;
  ContainedMemo memo;
  const auto append = [&](const std::vector<NodeRef>& v) {
    scope.candidates.insert(scope.candidates.end(), v.begin(), v.end());
  };
  // Climb the containment chain up to the file.
  NodeRef skip = *d;
  NodeRef current = *d;
  std::unordered_set<NodeRef> climbed{current};
  while (true) {
    append(contained_symbols(g, skip, current, memo));
    if (g.type(current) == NodeType::File) break;
    const auto parent = contains_parent(g, current);
    // climbed holds every container passed; meeting one again ends the climb with the lists
    // gathered so far and no imports.
    if (!parent || !climbed.insert(*parent).second) return scope;  // a broken chain (or a cycle): no imports
    // The child just left becomes skip, so the parent's list leaves out the branch already listed
    // one level lower.
    skip = current;
    current = *parent;
  }
  const NodeRef file = current;

  const std::vector<NodeRef> packages = reached_package_files(g, file);

  std::unordered_map<std::string_view, size_t> alias_at;
  const auto import_step = [&](NodeRef container, NodeRef target, const Attrs& edge) {
    if (const auto a = edge.find("alias"); a != edge.end() && a->is_string()) {
      const std::string& alias = a->get_ref<const std::string&>();
      // If "a" binds X and later Y, the entry keeps the index "a" got first and its target becomes
      // Y.
      if (const auto at = alias_at.find(alias); at != alias_at.end()) {
        scope.aliases[at->second].second = target;
      } else {
        alias_at.emplace(alias, scope.aliases.size());
        scope.aliases.emplace_back(alias, target);
      }
    }
    switch (g.type(target)) {
      case NodeType::Function: scope.candidates.push_back(target); break;
      case NodeType::Class:
        // The class's members come before the class itself, leaving out the importing container.
        append(contained_symbols(g, container, target, memo));
        scope.candidates.push_back(target);
        break;
      case NodeType::File: append(contained_symbols(g, container, target, memo)); break;
      default: break;
    }
  };
  const auto imports_of = [&](NodeRef container) {
    for (const Neighbor nb : g.succ(container)) {
      for (size_t i = 0; i < nb.edges.size(); ++i) {
        if (nb.edges.kind(i) == EdgeKind::Imports) import_step(container, nb.node, nb.edges[i]);
      }
    }
  };
  // Package files come before the file's own imports, so the file's own imports appear later in
  // candidates.
  for (const NodeRef x : packages) {
    append(contained_symbols(g, file, x, memo));
    imports_of(x);
  }
  imports_of(file);
  return scope;
}

}  // namespace graph
