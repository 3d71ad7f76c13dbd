// How sure the index may be of one edge: 1.0 within a file, 0.95 for an
// import, 0.9 for an inheritance and for a call whose files are linked by an
// import, 0.5 otherwise. The graph stores no weights; this is computed when
// the index is written.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "graph/graph.hpp"

namespace confidence {

// source and target in the edge's own direction; they need not be nodes.
double edge_confidence(const graph::CodeGraph& g, std::string_view source, std::string_view target,
                       std::string_view kind);

// The same answers for many edges of a graph that no longer changes: the
// import facts the call rule asks about are indexed once, so each answer is
// two hash lookups instead of a walk over the target's predecessors.
class ConfidenceIndex {
 public:
  explicit ConfidenceIndex(const graph::CodeGraph& g);
  double edge_confidence(std::string_view source, std::string_view target, std::string_view kind) const;

 private:
  std::unordered_set<std::string> importer_file_to_target_;  // file part of importer, "\0", target id
  std::unordered_set<std::string> importer_to_target_file_;  // importer id, "\0", file part of target
};

}  // namespace confidence
