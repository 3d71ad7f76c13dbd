#include "index/kg_reader.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <unordered_map>

#include "index/index_stamp.hpp"
#include "index/kg_entry_table.hpp"
#include "support/files.hpp"
#include "support/padded_file.hpp"
#include "support/text.hpp"

namespace kg_reader {

namespace od = simdjson::ondemand;

namespace {

struct KeyInfo {
  std::string_view key;
  std::string_view object;  // the raw JSON of the value when it is an object, else empty
};

// Whether a value and everything inside it is well-formed JSON. The
// on-demand parser checks only what it is asked for, so every key and value
// is asked for here; numbers must read as a finite double.
bool valid_value(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (v.get_object().get(obj)) return false;
      for (auto field : obj) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value) || !valid_value(value)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array arr;
      if (v.get_array().get(arr)) return false;
      for (auto item_r : arr) {
        od::value item;
        if (std::move(item_r).get(item) || !valid_value(item)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case od::json_type::number: {
      double d = 0;
      return !v.get_double().get(d);
    }
    case od::json_type::boolean: {
      bool b = false;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      return !v.is_null().get(null) && null;
    }
  }
  return false;
}

// Whether the bytes are one well-formed JSON value with nothing but white
// space after it.
bool valid_document(od::parser& parser, const simdjson::padded_string& bytes) {
  od::document doc;
  od::value root;
  if (parser.iterate(bytes).get(doc) || doc.get_value().get(root) || !valid_value(root)) return false;
  return doc.current_location().error() != simdjson::SUCCESS;  // only white space is left
}

// A kg.json that the build wrote and stamped is known to be well-formed; any
// other is checked whole before it is used, so that damage anywhere in it,
// not only in the entries looked up, means no index.
bool stamped_by_build(const std::filesystem::path& file, const index_stamp::FileIdentity& identity) {
  const auto stamp = index_stamp::read(file.parent_path());
  return stamp && stamp->kg == identity;
}

// Calls read_member(key, value) for each member of an object value, in
// order; is_object tells whether the value was an object at all. False when
// the JSON is malformed or read_member fails.
template <class ReadMember>
bool read_members(od::value v, bool& is_object, ReadMember read_member) {
  od::json_type t;
  if (v.type().get(t)) return false;
  is_object = t == od::json_type::object;
  if (!is_object) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return false;
    if (!read_member(key, value)) return false;
  }
  return true;
}

// A string value; a value of another type leaves `out` empty. A repeated key
// is read again, so the last value counts.
bool read_text(od::value v, std::optional<std::string>& out) {
  out.reset();
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::string) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = std::string(s);
  return true;
}

// A JSON number as a double (integers converted); other types leave `out` empty.
bool read_number(od::value v, std::optional<double>& out) {
  out.reset();
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::number) return true;
  double d = 0;
  if (v.get_double().get(d)) return false;
  out = d;
  return true;
}

// A non-negative integer written without fraction or exponent, else 0.
bool read_count(od::value v, uint64_t& out) {
  out = 0;
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::number) return true;
  const std::string_view raw = v.raw_json_token();  // may carry the white space after it
  const size_t end = raw.find_first_not_of("0123456789");
  const bool plain = end != 0 && (end == std::string_view::npos ||
                                  raw.substr(end).find_first_not_of(" \t\n\r") == std::string_view::npos);
  uint64_t n = 0;
  if (plain && !v.get_uint64().get(n)) out = n;  // a value beyond 64 bits stays 0
  return true;
}

bool read_relation(od::value v, Relation& rel) {
  return read_members(v, rel.is_object, [&rel](std::string_view key, od::value value) {
    if (key == "symbol") return read_text(value, rel.symbol);
    if (key == "entity") return read_text(value, rel.entity);
    if (key == "file") return read_text(value, rel.file);
    if (key == "rel") return read_text(value, rel.rel);
    if (key == "confidence") return read_number(value, rel.confidence);
    return true;
  });
}

bool read_flow_step(od::value v, FlowStep& step) {
  bool is_object = false;
  return read_members(v, is_object, [&step](std::string_view key, od::value value) {
    if (key == "name") {
      std::optional<std::string> name;
      if (!read_text(value, name)) return false;
      step.name = name.value_or("");
      return true;
    }
    if (key == "step") return read_count(value, step.step);
    if (key == "total_steps") return read_count(value, step.total_steps);
    return true;
  });
}

// Reads an array value with `read_item`; a value of another type leaves the list empty.
template <class Item, class ReadItem>
bool read_list(od::value v, std::vector<Item>& list, ReadItem read_item, size_t max_items) {
  list.clear();
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::array) return true;
  od::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto item_r : arr) {
    if (list.size() >= max_items) break;  // the rest is skipped unread
    od::value item;
    if (std::move(item_r).get(item)) return false;
    Item parsed;
    if (!read_item(item, parsed)) return false;
    list.push_back(std::move(parsed));
  }
  return true;
}

bool read_community_label(od::value v, std::optional<std::string>& label) {
  label.reset();
  bool is_object = false;
  return read_members(v, is_object, [&label](std::string_view key, od::value value) {
    return key != "label" || read_text(value, label);
  });
}

}  // namespace

struct KgReader::Data {
  // Read whole: the file's bytes with every key and its entry's object.
  simdjson::padded_string bytes;
  od::parser parser;  // owns the unescaped keys
  std::vector<KeyInfo> keys;
  std::unordered_map<std::string_view, uint32_t> position;
  // Read through the entry table: only the entries asked for, into `entry_bytes`.
  std::optional<kg_entry_table::Table> table;
  int fd = -1;
  simdjson::padded_string entry_bytes;
  mutable od::parser entry_parser;

  ~Data() {
    if (fd >= 0) ::close(fd);
  }

  // Whether the key is in the index; its entry's object, when the value is
  // one, in `object` (empty otherwise). False for a missing key or an entry
  // the table points at that is not one well-formed object.
  bool find(std::string_view key, bool& found, simdjson::padded_string_view& object);
};

namespace {
// The raw object of a key's entry as a padded view (it lies inside the padded
// file buffer, so it has padding after it); empty when the entry is no object.
simdjson::padded_string_view object_view(const simdjson::padded_string& bytes, std::string_view object) {
  if (object.empty()) return {};
  const char* end_of_buffer = bytes.data() + bytes.size() + simdjson::SIMDJSON_PADDING;
  return simdjson::padded_string_view(object.data(), object.size(), static_cast<size_t>(end_of_buffer - object.data()));
}

// Reads `length` bytes at `offset` of a file into `out` (resized to them).
bool read_at(int fd, uint64_t offset, uint64_t length, simdjson::padded_string& out) {
  if (out.size() < length) out = simdjson::padded_string(static_cast<size_t>(length));
  return files::read_at(fd, offset, out.data(), static_cast<size_t>(length)) == length;
}

// Whether the bytes hold one JSON object and nothing else.
bool valid_object(od::parser& parser, simdjson::padded_string_view bytes) {
  od::document doc;
  od::value root;
  od::json_type type;
  if (parser.iterate(bytes).get(doc) || doc.get_value().get(root) || root.type().get(type) ||
      type != od::json_type::object || !valid_value(root)) {
    return false;
  }
  return doc.current_location().error() != simdjson::SUCCESS;
}
}  // namespace

bool KgReader::Data::find(std::string_view key, bool& found, simdjson::padded_string_view& object) {
  object = {};
  if (!table) {
    const auto it = position.find(key);
    found = it != position.end();
    if (found) object = object_view(bytes, keys[it->second].object);
    return found;
  }
  const auto e = table->find(key);
  found = e.has_value();
  if (!found) return false;
  if (e->length == 0) return true;
  // The table vouches for the file, not for each byte of it: every entry
  // read is checked whole before it is used.
  if (!read_at(fd, e->offset, e->length, entry_bytes)) return false;
  object = simdjson::padded_string_view(entry_bytes.data(), static_cast<size_t>(e->length),
                                        entry_bytes.size() + simdjson::SIMDJSON_PADDING);
  return valid_object(entry_parser, object);
}

KgReader::KgReader(std::unique_ptr<Data> data) : data_(std::move(data)) {}
KgReader::KgReader(KgReader&&) noexcept = default;
KgReader& KgReader::operator=(KgReader&&) noexcept = default;
KgReader::~KgReader() = default;

std::optional<KgReader> KgReader::load(const std::filesystem::path& file) {
  // The build's entry table, when one matches the file: the descriptor stays
  // open for the entries read later.
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); fd >= 0) {
    auto data = std::make_unique<Data>();
    data->fd = fd;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      data->table = kg_entry_table::Table::open(file.parent_path() / kg_entry_table::kFileName,
                                                index_stamp::identity_of(info));
    }
    if (data->table) return KgReader(std::move(data));
  }
  // A file that shrank while being read is read again by the next lookup.
  struct stat info{};
  auto bytes = padded_file::load(file, &info);
  if (!bytes) return std::nullopt;
  auto data = std::make_unique<Data>();
  data->bytes = std::move(*bytes);
  if (!stamped_by_build(file, index_stamp::identity_of(info)) && !valid_document(data->parser, data->bytes)) {
    return std::nullopt;
  }
  od::document doc;
  if (data->parser.iterate(data->bytes).get(doc)) return std::nullopt;
  od::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  for (auto field : root) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return std::nullopt;
    od::json_type type;
    if (value.type().get(type)) return std::nullopt;
    std::string_view object;
    if (type == od::json_type::object) {
      od::object obj;
      if (value.get_object().get(obj) || obj.raw_json().get(object)) return std::nullopt;
    }
    // A repeated key keeps its first place and takes the last value.
    const auto [it, fresh] = data->position.try_emplace(key, static_cast<uint32_t>(data->keys.size()));
    if (fresh) {
      data->keys.push_back({key, object});
    } else {
      data->keys[it->second].object = object;
    }
  }
  // Anything but white space after the root object is an error.
  if (!doc.current_location().error()) return std::nullopt;
  return KgReader(std::move(data));
}

bool KgReader::contains(std::string_view key) const {
  if (data_->table) return data_->table->find(key).has_value();
  return data_->position.contains(key);
}

std::vector<std::string_view> KgReader::keys_with_base_name(std::string_view name) const {
  std::vector<std::string_view> out;
  if (data_->table) {
    for (const auto& e : data_->table->with_base_name(name)) out.push_back(e.key);
    return out;
  }
  for (const auto& k : data_->keys) {
    const auto b = kg_entry_table::base_name(k.key);
    if (b ? *b == name : k.key == name) out.push_back(k.key);
  }
  return out;
}

namespace {
bool read_community_info(od::value v, std::optional<kg_index::CommunityInfo>& out) {
  kg_index::CommunityInfo info;
  bool is_object = false;
  const bool ok = read_members(v, is_object, [&info](std::string_view key, od::value value) {
    if (key == "id") {
      info.id = 0;
      od::json_type t;
      if (value.type().get(t)) return false;
      if (t != od::json_type::number) return true;
      od::number n;
      if (value.get_number().get(n)) return true;
      if (n.is_uint64()) info.id = static_cast<uint32_t>(n.get_uint64());
      if (n.is_int64() && n.get_int64() >= 0) info.id = static_cast<uint32_t>(n.get_int64());
      return true;
    }
    if (key == "label") {
      std::optional<std::string> label;
      if (!read_text(value, label)) return false;
      info.label = label.value_or("");
      return true;
    }
    if (key == "cohesion") {
      std::optional<double> cohesion;
      if (!read_number(value, cohesion)) return false;
      info.cohesion = cohesion.value_or(0.0);
      return true;
    }
    return true;
  });
  if (ok && is_object) out = std::move(info);
  return ok;
}
}  // namespace

std::vector<std::string_view> KgReader::keys() const {
  std::vector<std::string_view> out;
  if (data_->table) {
    for (const auto& e : data_->table->all()) out.push_back(e.key);
    return out;
  }
  out.reserve(data_->keys.size());
  for (const auto& k : data_->keys) out.push_back(k.key);
  return out;
}

std::optional<kg_index::CommunityInfo> KgReader::community(std::string_view key) const {
  bool found = false;
  simdjson::padded_string_view view;
  if (!data_->find(key, found, view) || view.size() == 0) return std::nullopt;
  od::document doc;
  od::value root;
  if (data_->entry_parser.iterate(view).get(doc) || doc.get_value().get(root)) return std::nullopt;
  std::optional<kg_index::CommunityInfo> found_info;
  bool is_object = false;
  const bool ok = read_members(root, is_object, [&found_info](std::string_view k, od::value v) {
    if (k != "community") return true;
    found_info.reset();
    return read_community_info(v, found_info);
  });
  if (!ok) return std::nullopt;
  return found_info;
}

std::optional<FileEntry> KgReader::entry(std::string_view key, size_t max_items) const {
  bool found = false;
  simdjson::padded_string_view view;
  const bool ok_entry = data_->find(key, found, view);
  if (!found) return std::nullopt;
  if (!ok_entry) return std::nullopt;
  FileEntry entry;
  if (view.size() == 0) return entry;  // not an object
  od::document doc;
  od::value root;
  if (data_->entry_parser.iterate(view).get(doc) || doc.get_value().get(root)) return std::nullopt;
  const bool ok = read_members(root, entry.is_object, [&entry, max_items](std::string_view k, od::value v) {
    if (k == "callers" || k == "callees" || k == "processes" || k == "community") entry.detailed = true;
    if (k == "callers") return read_list(v, entry.callers, read_relation, max_items);
    if (k == "callees") return read_list(v, entry.callees, read_relation, max_items);
    if (k == "dependencies") return read_list(v, entry.dependencies, read_relation, max_items);
    if (k == "dependents") return read_list(v, entry.dependents, read_relation, max_items);
    if (k == "processes") return read_list(v, entry.processes, read_flow_step, max_items);
    if (k == "community") return read_community_label(v, entry.community_label);
    return true;
  });
  if (!ok) return std::nullopt;
  return entry;
}

std::optional<std::vector<std::pair<std::string, kg_index::CommunityInfo>>> read_communities(
    const std::filesystem::path& file) {
  const auto index = KgReader::load(file);
  if (!index) return std::nullopt;
  std::vector<std::pair<std::string, kg_index::CommunityInfo>> out;
  for (const std::string_view key : index->keys()) {
    if (auto info = index->community(key)) out.emplace_back(std::string(key), std::move(*info));
  }
  return out;
}

}  // namespace kg_reader
