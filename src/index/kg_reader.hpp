// A repository's kg.json as the lookup reads it: every key with its place,
// and the entries of the few keys looked up, read on demand. With the
// build's entry table beside it only those entries are read; without one the
// file is scanned once with simdjson's on-demand parser (no tree is built).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "hooks/kg_lines.hpp"
#include "index/kg_entry_table.hpp"
#include "index/kg_index.hpp"

namespace kg_lookup {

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

using kg_entry_table::base_name;

}  // namespace kg_lookup
