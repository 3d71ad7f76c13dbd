/*
 * Builds and reads a binary table that maps each top-level key of kg.json to the byte range of its
 * object. serialize and refresh parse kg.json with simdjson's on-demand API to find each object.
 * serialize_placed and write_placed instead take ranges the writer already knows. Both paths end
 * in table_bytes, which merges repeated keys and lays out a header, the records sorted by key, a
 * base-name index and the key bytes. Table::open maps the file read-only and accepts it only when
 * the magic, the kg.json identity stamp and the section sizes all check out. Entries returned by a
 * Table hold key views into that mapping, so they are valid only while the Table lives.
 */
#include "index/kg_entry_table.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "support/files.hpp"
#include "support/padded_file.hpp"
#include "support/text.hpp"

namespace kg_entry_table {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

using support::Error;

namespace {

// The layout, in this machine's byte order (the file never leaves it):
//   header, then `count` records sorted by key, then `count` record numbers
//   sorted by base name (then kg.json order), then the keys' bytes.
constexpr char kMagic[8] = {'Q', 'K', 'G', 'T', 'A', 'B', '0', '1'};

// Copied to and from the file with memcpy, so its field order is the file format. device, inode,
// size and mtime_ns stamp the kg.json described, count is the number of records and names_size is
// the total byte length of all keys.
struct Header {
  char magic[8];
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t mtime_ns;
  uint64_t count;
  uint64_t names_size;
};

// offset and length locate the entry's object in kg.json. key_offset and key_length locate its key
// in the names section. order is the key's first-appearance index in kg.json, which all() sorts
// by.
struct Record {
  uint64_t offset;
  uint64_t length;
  uint64_t key_offset;
  uint32_t key_length;
  uint32_t order;
};

// Both structs are written byte for byte, so any size change changes the file format; the fields
// add up to exactly these sizes, leaving no padding bytes.
static_assert(sizeof(Header) == 56 && sizeof(Record) == 32);

// Keys with no base name, such as "/" or "..", are indexed and matched under the whole key.
std::string_view base_or_key(std::string_view key) { return base_name(key).value_or(key); }

template <class T>
void append_raw(std::string& out, const T& value) {
  // Copies the value's object representation, so the file takes this machine's byte order.
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The table of entries in kg.json order; a repeated key keeps its first
// place and takes the last range.
std::string table_bytes(const std::vector<Placed>& entries, const index_stamp::FileIdentity& kg) {
  // found keeps one entry per distinct key in first-appearance order, and position maps each key
  // to its index in found. The map's keys view the callers' key strings.
  std::vector<Placed> found;
  found.reserve(entries.size());
  std::unordered_map<std::string_view, uint32_t> position;
  position.reserve(entries.size());
  for (const Placed& e : entries) {
    // For keys b(10,5), a, b(40,7), the third entry finds b already placed, so found[0] takes the
    // range 40,7 while b keeps order 0.
    const auto [it, fresh] = position.try_emplace(e.key, static_cast<uint32_t>(found.size()));
    if (fresh) {
      found.push_back(e);
    } else {
      found[it->second].offset = e.offset;
      found[it->second].length = e.length;
    }
  }

  // by_key lists found indices in bytewise key order; record r of the file is found[by_key[r]],
  // and the keys are distinct, so the order is strict.
  std::vector<uint32_t> by_key(found.size());
  for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](uint32_t a, uint32_t b) { return found[a].key < found[b].key; });
  // Record numbers (places in by_key) sorted by base name, then file order.
  std::vector<std::string_view> base(found.size());
  for (size_t i = 0; i < found.size(); ++i) base[i] = base_or_key(found[i].key);
  std::vector<uint32_t> by_base(found.size());
  for (uint32_t i = 0; i < by_base.size(); ++i) by_base[i] = i;
  // Ties on base name fall back to the found index, which is kg.json order. So "b/x.py" (found 0)
  // precedes "c/x.py" (found 3), and with_base_name returns them in file order.
  std::sort(by_base.begin(), by_base.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view ka = base[by_key[a]];
    const std::string_view kb = base[by_key[b]];
    return ka != kb ? ka < kb : by_key[a] < by_key[b];
  });

  std::string out;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.device = kg.device;
  header.inode = kg.inode;
  header.size = kg.size;
  header.mtime_ns = kg.mtime_ns;
  header.count = found.size();
  // open later requires the file to be exactly the header, plus count times 36 bytes, plus
  // names_size.
  for (const auto& f : found) header.names_size += f.key.size();
  // Each record costs 32 bytes plus a 4-byte slot in the base-name section.
  out.reserve(sizeof(Header) + found.size() * (sizeof(Record) + 4) + header.names_size);
  append_raw(out, header);
  uint64_t key_offset = 0;
  for (const uint32_t i : by_key) {
    const Placed& f = found[i];
    // key_offset grows in key order, the same order the key bytes are appended below, so each
    // offset points at its own key.
    append_raw(out, Record{f.offset, f.length, key_offset, static_cast<uint32_t>(f.key.size()), i});
    key_offset += f.key.size();
  }
  // The base section stores record numbers (places in key order), not found indices;
  // with_base_name passes them to record().
  for (const uint32_t r : by_base) append_raw(out, r);
  for (const uint32_t i : by_key) out += found[i].key;
  return out;
}

// Keeps the unescaped key and the raw_json span of each top-level value that is an object; any
// other value gets offset 0 and length 0.
support::Result<std::string> serialize_padded(const simdjson::padded_string& bytes,
                                              const index_stamp::FileIdentity& kg) {
  // Placed holds only a view, so keys owns the strings. The views are set once keys has stopped
  // growing, because reallocation may move strings stored inline.
  std::vector<std::string> keys;
  std::vector<Placed> entries;
  od::parser parser;
  od::document doc;
  od::object root;
  if (parser.iterate(bytes).get(doc) || doc.get_object().get(root)) return Error("kg.json holds no JSON object");
  for (auto field : root) {
    std::string_view key;
    od::value value;
    od::json_type type;
    if (field.unescaped_key().get(key) || field.value().get(value) || value.type().get(type)) {
      return Error("kg.json is malformed");
    }
    std::string_view object;
    if (type == od::json_type::object) {
      od::object obj;
      if (value.get_object().get(obj) || obj.raw_json().get(object)) return Error("kg.json is malformed");
    }
    // The padded copy holds kg.json's bytes unchanged, so the span's distance from its start is
    // the offset in kg.json.
    const uint64_t offset = object.empty() ? 0 : static_cast<uint64_t>(object.data() - bytes.data());
    keys.emplace_back(key);
    entries.push_back({{}, offset, object.size()});
  }
  // current_location yields an error only when nothing is left after the root object; a success
  // means trailing text, as in `{"a.py":{}} x`.
  if (!doc.current_location().error()) return Error("kg.json has text after its object");
  // Runs only after every key has been pushed, so no later emplace_back can move a string these
  // views point into.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].key = keys[i];
  return table_bytes(entries, kg);
}

}  // namespace

// Owns the mapping and unmaps it on destruction. Sections sit at fixed places derived from count:
// with count 2, records span bytes 56 to 120, the base order 120 to 128, and the names start at
// 128.
struct Table::Data {
  const char* map = nullptr;
  size_t map_size = 0;
  Header header{};
  // The stamped size of kg.json, against which record() checks every range.
  uint64_t kg_size = 0;
  ~Data() {
    if (map != nullptr) ::munmap(const_cast<char*>(map), map_size);
  }
  const char* records() const { return map + sizeof(Header); }
  const char* base_order() const { return records() + header.count * sizeof(Record); }
  const char* names() const { return base_order() + header.count * sizeof(uint32_t); }
};

Table::Table(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

std::optional<Table> Table::open(const fs::path& file, const index_stamp::FileIdentity& kg) {
  // The descriptor is closed right after mmap, since the mapping stays valid without it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  auto data = std::make_unique<Data>();
  // Only a regular file at least a header long is mapped; otherwise map stays null and open fails.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= sizeof(Header)) {
    data->map_size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, data->map_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) data->map = static_cast<const char*>(map);
  }
  ::close(fd);
  if (data->map == nullptr) return std::nullopt;
  Header& h = data->header;
  // Copies the header out, so later checks and accessors read a stable value.
  std::memcpy(&h, data->map, sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (index_stamp::FileIdentity{h.device, h.inode, h.size, h.mtime_ns} != kg) return std::nullopt;
  // The sections must fill the file exactly (sizes checked against overflow).
  const uint64_t body = data->map_size - sizeof(Header);
  // Divides before multiplying so count times 36 cannot overflow. Counts above UINT32_MAX are
  // refused because the base section stores record numbers as uint32_t.
  if (h.count > body / (sizeof(Record) + sizeof(uint32_t)) || h.count > UINT32_MAX) return std::nullopt;
  // With 2 records and 10 key bytes, the file must be exactly 56 + 72 + 10 = 138 bytes; one byte
  // more or less is rejected.
  if (body - h.count * (sizeof(Record) + sizeof(uint32_t)) != h.names_size) return std::nullopt;
  data->kg_size = kg.size;
  return Table(std::move(data));
}

size_t Table::size() const { return static_cast<size_t>(data_->header.count); }

// Record i in key order; nullopt when it points outside the names or kg.json.
std::optional<Entry> Table::record(size_t i) const {
  // i must be below size(). Every field comes from the file, so it is checked before use.
  Record r;
  std::memcpy(&r, data_->records() + i * sizeof(Record), sizeof r);
  const uint64_t names = data_->header.names_size;
  // Compares by subtraction so that key_offset plus key_length cannot overflow.
  if (r.key_offset > names || r.key_length > names - r.key_offset) return std::nullopt;
  // A non-object's range of 0,0 passes; any other range must lie within kg.json's stamped size.
  if (r.offset > data_->kg_size || r.length > data_->kg_size - r.offset) return std::nullopt;
  return Entry{std::string_view(data_->names() + r.key_offset, r.key_length), r.offset, r.length, r.order};
}

// Binary search over the key-ordered records using bytewise string_view comparison, the same
// ordering the sort in table_bytes used. A damaged record ends the search with nullopt.
std::optional<Entry> Table::find(std::string_view key) const {
  size_t lo = 0;
  size_t hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto e = record(mid);
    if (!e) return std::nullopt;
    if (e->key == key) return e;
    if (e->key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::vector<Entry> Table::with_base_name(std::string_view name) const {
  // Maps a place in the base section to its record, refusing record numbers at or beyond size().
  const auto record_at = [this](size_t i) -> std::optional<Entry> {
    uint32_t r = 0;
    std::memcpy(&r, data_->base_order() + i * sizeof r, sizeof r);
    return r < size() ? record(r) : std::nullopt;
  };
  // The first place whose base name is not below `name`.
  size_t lo = 0;
  size_t hi = size();
  // Lower bound on base name; the scan below then collects the run of equal base names, which is
  // already in kg.json order.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto e = record_at(mid);
    if (!e) return {};
    if (base_or_key(e->key) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<Entry> out;
  for (size_t i = lo; i < size(); ++i) {
    const auto e = record_at(i);
    // The scan stops at the first damaged record, returning whatever matched before it.
    if (!e || base_or_key(e->key) != name) break;
    out.push_back(*e);
  }
  return out;
}

std::vector<Entry> Table::all() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    // Damaged records are skipped rather than failing the whole list.
    if (auto e = record(i)) out.push_back(*e);
  }
  // Each found index is one record's order, so the orders are distinct and sorting restores
  // kg.json order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  return out;
}

support::Result<std::string> serialize(std::string_view kg_json, const index_stamp::FileIdentity& kg) {
  // simdjson parses from a padded buffer, so the view is copied into one.
  return serialize_padded(simdjson::padded_string(kg_json), kg);
}

support::Status refresh(const fs::path& out_dir) {
  const fs::path kg_file = out_dir / "kg.json";
  const fs::path target = out_dir / kFileName;
  // When kg.json's current identity matches the stamp of a valid existing table, nothing is
  // rewritten.
  if (const auto kg = index_stamp::identify(kg_file); kg && Table::open(target, *kg)) return {};
  struct stat info{};
  auto bytes = padded_file::load(kg_file, &info);
  if (!bytes) return std::move(bytes).error().context("read " + kg_file.string());
  // Stamps with the stat info filled by the load, not the identify call above, so the stamp goes
  // with the bytes actually parsed.
  auto table = serialize_padded(*bytes, index_stamp::identity_of(info));
  if (!table) return std::move(table).error().context(kg_file.string());
  // The table is written to a unique sibling and then put in place as kg.table.
  return files::replace_file(target, *table, files::unique_temp_sibling(target));
}

support::Result<std::string> serialize_placed(std::string_view kg_json, const std::vector<Placed>& entries,
                                              const index_stamp::FileIdentity& kg) {
  // Only UTF-8 validity is checked; a reader's parse of such bytes rejects the same inputs, as
  // with "bad\xFF.py".
  if (!simdjson::validate_utf8(kg_json.data(), kg_json.size())) return Error("kg.json is malformed");
  return table_bytes(entries, kg);
}

support::Status write_placed(const fs::path& out_dir, std::string_view kg_json, const std::vector<Placed>& entries,
                             const index_stamp::FileIdentity& kg) {
  auto table = serialize_placed(kg_json, entries, kg);
  if (!table) return std::move(table).error();
  const fs::path target = out_dir / kFileName;
  return files::replace_file(target, *table, files::unique_temp_sibling(target));
}

std::optional<std::string_view> base_name(std::string_view path) {
  std::optional<std::string_view> last;
  // For "a//b/./" the pieces are a, "", b, ".", "", so b is kept. "/" yields no plain piece and
  // gives nullopt, and so does "x/.." because its last piece is "..".
  for (const auto piece : text::split(path, '/')) {
    if (!piece.empty() && piece != ".") last = piece;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace kg_entry_table
