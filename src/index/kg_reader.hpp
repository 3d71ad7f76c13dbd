// A repository's kg.json read back (kg_index.hpp writes it): every key with
// its place, and the entries of the few keys looked up, read on demand. With
// the build's entry table beside it only those entries are read; without one
// the file is scanned once with simdjson's on-demand parser (no tree is
// built).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/kg_index.hpp"

namespace kg_reader {

// One item of a "callers", "callees", "dependencies" or "dependents" list,
// as far as it is read. A value of the wrong JSON type is absent; an item
// that is no JSON object has is_object false and nothing else.
struct Relation {
  bool is_object = false;
  std::optional<std::string> symbol;
  std::optional<std::string> entity;
  std::optional<std::string> file;
  std::optional<std::string> rel;
  std::optional<double> confidence;
};

// One item of "processes"; numbers that are no plain non-negative integer
// read as 0, a name that is no string as "".
struct FlowStep {
  std::string name;
  uint64_t step = 0;
  uint64_t total_steps = 0;
};

// One value of the index, as it is read. Lists of the wrong type are empty.
struct FileEntry {
  bool is_object = false;
  // Holds one of the keys "callers", "callees", "processes", "community",
  // whatever their values: such an entry takes the detailed form.
  bool detailed = false;
  std::vector<Relation> callers;
  std::vector<Relation> callees;
  std::vector<Relation> dependencies;
  std::vector<Relation> dependents;
  std::vector<FlowStep> processes;
  std::optional<std::string> community_label;
};

class KgReader {
 public:
  // Reads the file: it must be a regular file (symbolic links followed)
  // holding one JSON object, with nothing but white space after it. Any
  // failure gives nullopt.
  static std::optional<KgReader> load(const std::filesystem::path& file);

  KgReader(KgReader&&) noexcept;
  KgReader& operator=(KgReader&&) noexcept;
  ~KgReader();

  bool contains(std::string_view key) const;
  // The keys whose base name is `name`, in file order (empty when none).
  std::vector<std::string_view> keys_with_base_name(std::string_view name) const;
  // The entry of a key that the index contains, each of its lists cut to
  // max_items; nullopt when its value cannot be read.
  std::optional<FileEntry> entry(std::string_view key, size_t max_items = SIZE_MAX) const;

  // Every key once, in file order (a repeated key at its first place).
  std::vector<std::string_view> keys() const;
  // The "community" object of a key's entry, when the entry is an object
  // holding one: the id an integer that fits 64 bits (its low 32 bits; any
  // other value gives 0), the label a string (else ""), the cohesion a
  // number (else 0).
  std::optional<kg_index::CommunityInfo> community(std::string_view key) const;

 private:
  struct Data;
  explicit KgReader(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

// The communities of the keys that have one (see KgReader::community), in
// file order; nullopt when the file is missing, unreadable or not one JSON
// object.
std::optional<std::vector<std::pair<std::string, kg_index::CommunityInfo>>> read_communities(
    const std::filesystem::path& file);

}  // namespace kg_reader
