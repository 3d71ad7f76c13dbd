// The entry table beside kg.json (kg.table): every key of kg.json with the
// byte range of its entry, sorted by key and by base name, and stamped with
// the identity of the kg.json it describes. A lookup maps it, finds its few
// keys by binary search and reads only their entries, so its cost follows
// the number of files looked up, not the size of the index. A table whose
// stamp does not match kg.json is ignored: kg.json read whole is the
// fallback, and kg.json's own bytes never depend on the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_stamp.hpp"
#include "support/error.hpp"

namespace kg_entry_table {

inline constexpr std::string_view kFileName = "kg.table";

struct Entry {
  std::string_view key;  // unescaped, as the lookup compares it
  uint64_t offset = 0;   // where the entry's object starts in kg.json
  uint64_t length = 0;   // its length in bytes; 0 when the value is no object
  uint32_t order = 0;    // the key's place in kg.json (a repeated key: its first)
};

// The table of one kg.json, memory-mapped.
class Table {
 public:
  // The table file when it is well-formed and stamped with `kg` (the
  // identity of the kg.json it must describe); nullopt otherwise.
  static std::optional<Table> open(const std::filesystem::path& file, const index_stamp::FileIdentity& kg);

  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  size_t size() const;
  // The entry of a key; nullopt when the table has none (or a damaged one).
  std::optional<Entry> find(std::string_view key) const;
  // The entries whose base name (see base_name; a key without one: the
  // whole key) is `name`, in kg.json order.
  std::vector<Entry> with_base_name(std::string_view name) const;
  // Every entry, in kg.json order.
  std::vector<Entry> all() const;

 private:
  struct Data;
  explicit Table(std::unique_ptr<Data> data);
  std::optional<Entry> record(size_t i) const;
  std::unique_ptr<Data> data_;
};

// The table's bytes for kg.json's bytes, stamped with `kg`; an error when the
// bytes are not one JSON object with nothing but white space after it.
support::Result<std::string> serialize(std::string_view kg_json, const index_stamp::FileIdentity& kg);

// Writes out_dir's table for out_dir/kg.json as it is now, replacing any
// table atomically. Does nothing when the table already matches.
support::Status refresh(const std::filesystem::path& out_dir);

// An entry of kg.json as its writer placed it: the key (unescaped) and the
// byte range of its object.
struct Placed {
  std::string_view key;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The table for kg.json's bytes whose entries, in file order, the writer
// placed as given: the bytes serialize() would give, without reading kg.json
// again (its bytes are only checked to be UTF-8, as a reader requires).
support::Result<std::string> serialize_placed(std::string_view kg_json, const std::vector<Placed>& entries,
                                              const index_stamp::FileIdentity& kg);

// Replaces out_dir's table with the table of a kg.json just written with
// these bytes and entries and now identified by `kg`.
support::Status write_placed(const std::filesystem::path& out_dir, std::string_view kg_json,
                             const std::vector<Placed>& entries, const index_stamp::FileIdentity& kg);

// The base name of a path: its last component when that is a plain name (not
// "." or "..", not the root); empty and "." pieces are skipped.
std::optional<std::string_view> base_name(std::string_view path);

}  // namespace kg_entry_table
