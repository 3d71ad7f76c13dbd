// Every node's file (the file part of its id) as a small number, so that the
// passes that derive kg.json from a whole graph compare, count and look up
// files without hashing their names again and again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/graph.hpp"

namespace node_files {

class NodeFiles {
 public:
  // Numbers the file parts of the graph's nodes; the graph must not change
  // while this is in use (names point into it).
  explicit NodeFiles(const graph::CodeGraph& g);

  // The file number of a live node. Numbers run from 0 to size() - 1 in the
  // byte order of the names, so comparing numbers compares names.
  uint32_t of(graph::NodeRef n) const { return file_of_[n]; }
  size_t size() const { return names_.size(); }
  std::string_view name(uint32_t file) const { return names_[file]; }
  // The number of a name; nullopt when no node has it as its file part.
  std::optional<uint32_t> find(std::string_view name) const;
  // The node whose id is the file's name, when there is one.
  std::optional<graph::NodeRef> node_named(uint32_t file) const {
    return named_[file] == kNoNode ? std::nullopt : std::optional<graph::NodeRef>(named_[file]);
  }
  // Whether the node's id is its file part (has no ":").
  bool is_plain(const graph::CodeGraph& g, graph::NodeRef n) const { return g.id(n).size() == names_[of(n)].size(); }

 private:
  std::vector<uint32_t> file_of_;  // by NodeRef
  std::vector<std::string_view> names_;
  static constexpr graph::NodeRef kNoNode = UINT32_MAX;
  std::vector<graph::NodeRef> named_;  // by file number
};

}  // namespace node_files
