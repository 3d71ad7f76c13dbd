// The per-file index of kg.json, derived from the code graph: related files
// in both directions, calling and called definitions, flows and community.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "graph/graph.hpp"
#include "index/communities.hpp"
#include "index/kg_json.hpp"
#include "support/error.hpp"

namespace kg_index {

struct IndexOptions {
  // Used as given when present (no detection runs).
  std::optional<communities::CommunityMap> communities;
  // True: lists of up to 20 and test-like files kept; false: 10, dropped.
  bool full = true;
  // Also relate files through tested_by, documents, configures, cython_impl.
  bool extra_kinds = true;
};

// Entries for every file with something to report, keys in byte order. Fails
// only when community detection fails.
support::Result<KgIndex> build_enhanced_index(const graph::CodeGraph& g, const IndexOptions& options);

// Whether some piece of the id's file part, lower-cased and split at " ",
// "/" and "_", is at least 4 bytes long and begins with "test".
bool is_test_like_path(std::string_view id);

// The confidence of one edge, as confidence::edge_confidence computes it,
// from tables made once per graph instead of a walk of the neighbours.
class EdgeConfidence {
 public:
  explicit EdgeConfidence(const graph::CodeGraph& g);
  double operator()(graph::NodeRef source, graph::NodeRef target, graph::EdgeKind kind) const;

 private:
  uint32_t file_key(std::string_view file) const;

  const graph::CodeGraph& g_;
  std::unordered_map<std::string_view, uint32_t> files_;  // file part -> key
  // (imported node, key of the importing node's file part)
  std::unordered_set<uint64_t> imported_from_file_;
  // (importing node whose id has no ":", key of the imported node's file part)
  std::unordered_set<uint64_t> file_imports_file_;
};

}  // namespace kg_index
