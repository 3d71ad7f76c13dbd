// kg.json: the per-file lookup index of one repository, its records and its
// writer. kg_entry_table.hpp describes the table written beside it and
// kg_reader.hpp reads it back (for the hooks' lookup and the build's
// community carry-over), accepting absent members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace kg_index {

// One file-level relation: the other file, the edge kind, the short id of
// the edge's target node and the edge's confidence.
struct FileRelation {
  std::string file;
  std::string rel;
  std::string entity;
  double confidence = 0.0;
};

// One calling or called definition of another file.
struct SymbolRelation {
  std::string symbol;
  std::string file;
  double confidence = 0.0;
};

// A file's place in one flow: 1-based step among the flow's distinct files.
struct ProcessMembership {
  std::string name;
  uint64_t step = 0;
  uint64_t total_steps = 0;
};

// The community a file belongs to.
struct CommunityInfo {
  uint32_t id = 0;
  std::string label;
  double cohesion = 0.0;
};

// One entry of kg.json; an absent field is not written.
struct FileIndex {
  std::optional<std::vector<FileRelation>> dependents;
  std::optional<std::vector<FileRelation>> dependencies;
  std::optional<std::vector<SymbolRelation>> callers;
  std::optional<std::vector<SymbolRelation>> callees;
  std::optional<std::vector<ProcessMembership>> processes;
  std::optional<CommunityInfo> community;
};

// The index in file order: file key and entry.
using KgIndex = std::vector<std::pair<std::string, FileIndex>>;

// Compact JSON of the index, entries in the given order.
std::string serialize_kg_json(const KgIndex& index);

// kg.json's bytes and where each entry's object lies in them.
struct SerializedIndex {
  std::string bytes;
  std::vector<std::pair<uint64_t, uint64_t>> objects;  // offset and length, in index order
};
SerializedIndex serialize_kg_json_placed(const KgIndex& index);

// Appends `"key":[...]` for a dependents or dependencies list.
void write_file_relations(std::string& out, std::string_view key, const std::vector<FileRelation>& list);
// Appends `"key":[...]` for a callers or callees list.
void write_symbol_relations(std::string& out, std::string_view key, const std::vector<SymbolRelation>& list);

// Replaces out_dir/kg.json with the serialised index through a uniquely named
// sibling temporary file and a rename, and returns what it wrote. Fails with
// the system's error alone.
support::Result<SerializedIndex> write_kg_json(const std::filesystem::path& out_dir, const KgIndex& index);
// The same for bytes serialized before.
support::Status write_serialized_kg_json(const std::filesystem::path& out_dir, const SerializedIndex& serialized);

}  // namespace kg_index
