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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // The definitions (classes and functions) whose qualified name, or one of
  // its dotted tails, is name: "Order.total" and "total" both give
  // pkg/b.py:Order.total. The table is made on first use.
  std::vector<graph::NodeRef> named(std::string_view name) const;
  // Every name and tail of the table above, each once.
  std::vector<std::string_view> all_names() const;
  // The definitions of a file, outermost first, from its "contains" edges.
  std::vector<graph::NodeRef> definitions_of(std::string_view file) const;

  bool is_definition(graph::NodeRef n) const {
    const auto t = graph.type(n);
    return t == graph::NodeType::Class || t == graph::NodeType::Function;
  }

 private:
  using NameEntry = std::pair<std::string_view, graph::NodeRef>;
  const std::vector<NameEntry>& names() const;
  mutable std::once_flag names_made_;
  mutable std::vector<NameEntry> names_;  // sorted by name
};

// Loads the index of index_dir (see above). Fails with "no index" when it
// has no graph, and when each try found the files changing.
support::Result<std::shared_ptr<const Snapshot>> load(const std::filesystem::path& index_dir, int tries = 5);

}  // namespace index_snapshot
