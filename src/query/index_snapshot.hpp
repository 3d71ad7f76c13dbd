// One build's index of a repository, loaded for questions: the stored graph,
// kg.json (communities and flows by file), the commit it describes, and the
// tables that name symbols. Loaded whole from one build or not at all: the
// build replaces each file by a rename, so the files' identities are taken
// before and after reading, and against the build's stamp, and a read that
// straddles two builds is done again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/graph.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_reader.hpp"
#include "support/error.hpp"

namespace index_snapshot {

// What says that an index directory holds another build than before.
struct Identities {
  std::optional<index_stamp::FileIdentity> graph, kg, meta;
  bool operator==(const Identities&) const = default;
};
Identities identities_of(const std::filesystem::path& index_dir);

struct Snapshot {
  std::filesystem::path index_dir;
  Identities ids;
  graph::CodeGraph graph;
  std::optional<kg_reader::KgReader> kg;
  std::optional<std::string> commit;  // the commit the build read
  // Definitions (classes and functions) by every dotted tail of their
  // qualified names ("Order.total" and "total" for pkg/b.py:Order.total).
  std::unordered_map<std::string_view, std::vector<graph::NodeRef>> by_name;
  // Definitions of each file, in node order.
  std::unordered_map<std::string_view, std::vector<graph::NodeRef>> by_file;

  bool is_definition(graph::NodeRef n) const {
    const auto t = graph.type(n);
    return t == graph::NodeType::Class || t == graph::NodeType::Function;
  }
};

// Loads the index of index_dir (see above). Fails with "no index" when it
// has no graph, and when each try found the files changing.
support::Result<std::shared_ptr<const Snapshot>> load(const std::filesystem::path& index_dir, int tries = 5);

}  // namespace index_snapshot
