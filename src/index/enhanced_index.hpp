// The per-file index of kg.json, derived from the code graph: related files
// in both directions, calling and called definitions, flows and community.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "graph/graph.hpp"
#include "index/communities.hpp"
#include "index/kg_index.hpp"
#include "support/error.hpp"

namespace enhanced_index {

struct IndexOptions {
  // Used as given when present (no detection runs).
  std::optional<communities::CommunityMap> communities;
  // Where detection keeps its helper's last reply (see
  // communities::CommunityParams); empty: nowhere.
  std::filesystem::path community_cache;
  // True: lists of up to 20 and test-like files kept; false: 10, dropped.
  bool full = true;
  // Also relate files through tested_by, documents, configures, cython_impl.
  bool extra_kinds = true;
};

// Entries for every file with something to report, keys in byte order. Fails
// only when community detection fails.
support::Result<kg_index::KgIndex> build_enhanced_index(const graph::CodeGraph& g, const IndexOptions& options);

// Whether some piece of the id's file part, lower-cased and split at " ",
// "/" and "_", is at least 4 bytes long and begins with "test".
bool is_test_like_path(std::string_view id);

}  // namespace enhanced_index
