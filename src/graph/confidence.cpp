/*
 * Rates how sure an edge is from the file parts of its two ends and its kind. Both forms run the
 * same rules in rate() and differ only in how they tell whether an import links the source's file
 * to a call's target. The free function walks the graph on each call. ConfidenceIndex walks every
 * import edge once when it is built and then answers from two sets of keys.
 */
#include "graph/confidence.hpp"

namespace confidence {

using graph::file_part;

namespace {

// A NUL byte between the two parts keeps ("a", "bc") and ("ab", "c") as different keys.
std::string key(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '\0';
  k += b;
  return k;
}

// The rules shared by both forms; imported() answers the call rule.
template <class Imported>
double rate(std::string_view source, std::string_view target, std::string_view kind, Imported imported) {
  const std::string_view sf = file_part(source);
  const std::string_view tf = file_part(target);
  // The same-file test comes before the kind tests, so any edge inside one file, even an "imports"
  // edge, rates 1.0: "a.py:f" to "a.py:g" gives 1.0.
  if (sf == tf) return 1.0;
  if (kind == "imports") return 0.95;
  if (kind == "invokes") return imported(sf, tf) ? 0.9 : 0.5;
  if (kind == "inherits") return 0.9;
  return 0.5;
}

}  // namespace

double edge_confidence(const graph::CodeGraph& g, std::string_view source, std::string_view target,
                       std::string_view kind) {
  // The call rule is true in two cases. A node in the source's file imports the target itself, or
  // the source's file node imports a node in the target's file. An import made from a definition,
  // such as "a.py:f" importing "b.py", matches neither case.
  return rate(source, target, kind, [&](std::string_view sf, std::string_view tf) {
    // Some node of the source's file imports the called definition itself...
    if (const auto t = g.find(target)) {
      for (const graph::Neighbor nb : g.pred(*t)) {
        if (file_part(g.id(nb.node)) == sf && nb.edges.has_kind(graph::EdgeKind::Imports)) return true;
      }
    }
    // ...or the source's file imports the target's file or something in it.
    if (const auto s = g.find(sf)) {
      for (const graph::Neighbor nb : g.succ(*s)) {
        if (file_part(g.id(nb.node)) == tf && nb.edges.has_kind(graph::EdgeKind::Imports)) return true;
      }
    }
    return false;
  });
}

// Each Imports pair p to q gives two keys: (file of p, q) answers the first case of the call rule,
// and (p, file of q) answers the second, because a lookup by the source's file part matches p only
// when p is the file node.
ConfidenceIndex::ConfidenceIndex(const graph::CodeGraph& g) {
  for (const graph::NodeRef p : g.nodes()) {
    for (const graph::Neighbor nb : g.succ(p)) {
      if (!nb.edges.has_kind(graph::EdgeKind::Imports)) continue;
      importer_file_to_target_.insert(key(file_part(g.id(p)), g.id(nb.node)));
      importer_to_target_file_.insert(key(g.id(p), file_part(g.id(nb.node))));
    }
  }
}

double ConfidenceIndex::edge_confidence(std::string_view source, std::string_view target,
                                        std::string_view kind) const {
  return rate(source, target, kind, [&](std::string_view sf, std::string_view tf) {
    // With "a.py" importing "b.py:h", the first key is ("a.py", "b.py:h") and the second is
    // ("a.py", "b.py"). A call from "a.py:f" to "b.py:g" asks for the second key and finds it.
    return importer_file_to_target_.contains(key(sf, target)) || importer_to_target_file_.contains(key(sf, tf));
  });
}

}  // namespace confidence
