/*
 * Loads a JSON index whose root is an object and answers lookups by key. load reads the whole file
 * into a padded buffer and walks the root once with simdjson on-demand. For each key it records
 * where the key sits and, when the value is an object, the raw text of that object. Keys and raw
 * texts are views into the buffer and the load parser, which Data keeps alive together. entry
 * re-parses one stored object on demand with a second parser and fills a FileEntry through the
 * read_* helpers. base_name supplies the last path component that keys_with_base_name matches on.
 */
#include "hooks/kg_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include <simdjson.h>

namespace kg_lookup {

namespace od = simdjson::ondemand;

namespace {

// Both views point into KgIndex::Data, into its file buffer or its load parser, and stay valid
// only as long as that Data lives.
struct KeyInfo {
  std::string_view key;
  std::string_view object;  // the raw JSON of the value when it is an object, else empty
};

// The file's bytes with simdjson's padding; the descriptor is close-on-exec
// and opening never blocks (a FIFO is refused by the type check).
std::optional<simdjson::padded_string> read_padded(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Sized from fstat; padded_string reserves simdjson's padding after these bytes.
  simdjson::padded_string bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Retries on EINTR and stops at end of file or on an error. A file that grew after fstat is read
  // only up to its old size.
  while (done < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  // A file that shrank while being read is read again by the next lookup;
  // this one sees only what it got.
  if (done != bytes.size()) return std::nullopt;
  return bytes;
}

// Returns false when the value is not a string; callers check the type first, so false here means
// the JSON is broken. As with every simdjson get(x) call here, a true result is an error code.
bool read_string(od::value v, std::optional<std::string>& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = std::string(s);
  return true;
}

// A JSON number as a double (integers converted); other types leave `out` unset.
bool read_number(od::value v, std::optional<double>& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  // A non-number is not an error: the function returns true and out is left as it was, so callers
  // reset it first.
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
  // Examples: "12" is plain; "12" followed by blanks, which the raw token may carry, is plain;
  // "-3" fails because digits is 0; "1.5" and "1e3" fail because text other than blanks follows
  // the digits.
  std::string_view raw = v.raw_json_token();
  const size_t digits = raw.find_first_not_of("0123456789");
  const bool plain = digits != 0 && (digits == std::string_view::npos || raw.substr(digits).find_first_not_of(" \t\n\r") == std::string_view::npos);
  uint64_t n = 0;
  if (plain && !v.get_uint64().get(n)) out = n;  // a value beyond 64 bits stays 0
  return true;
}

bool read_relation(od::value v, Relation& rel) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::object) return true;
  // Set before the fields are read. A non-object item returns true with is_object false and every
  // field absent.
  rel.is_object = true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    od::value val;
    if (field.unescaped_key().get(key) || field.value().get(val)) return false;
    od::json_type vt;
    if (val.type().get(vt)) return false;
    std::optional<std::string>* text = key == "symbol" ? &rel.symbol
                                       : key == "entity" ? &rel.entity
                                       : key == "file"   ? &rel.file
                                       : key == "rel"    ? &rel.rel
                                                         : nullptr;
    if (text != nullptr) {
      text->reset();  // a repeated key: the last value counts
      // After the reset, a non-string value leaves the field absent rather than keeping an earlier
      // value.
      if (vt == od::json_type::string && !read_string(val, *text)) return false;
    } else if (key == "confidence") {
      rel.confidence.reset();
      // A non-number leaves confidence absent after the reset.
      if (!read_number(val, rel.confidence)) return false;
    }
  }
  return true;
}

bool read_flow_step(od::value v, FlowStep& step) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::object) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    od::value val;
    if (field.unescaped_key().get(key) || field.value().get(val)) return false;
    if (key == "name") {
      od::json_type vt;
      if (val.type().get(vt)) return false;
      std::optional<std::string> name;
      if (vt == od::json_type::string && !read_string(val, name)) return false;
      // The last "name" wins; a non-string name becomes "".
      step.name = name ? std::move(*name) : std::string();
    } else if (key == "step") {
      // read_count writes 0 before looking at the value, so a repeated key also ends up with the
      // last value.
      if (!read_count(val, step.step)) return false;
    } else if (key == "total_steps") {
      if (!read_count(val, step.total_steps)) return false;
    }
  }
  return true;
}

// Reads an array value with `read_item`; a value of another type leaves the list empty.
template <class Item, class ReadItem>
bool read_list(od::value v, std::vector<Item>& list, ReadItem read_item) {
  // Cleared first, so a repeated list key replaces the earlier list instead of appending to it.
  list.clear();
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::array) return true;
  od::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto item_r : arr) {
    od::value item;
    // One malformed item fails the whole list, and entry then returns nullopt.
    if (std::move(item_r).get(item)) return false;
    Item parsed;
    if (!read_item(item, parsed)) return false;
    list.push_back(std::move(parsed));
  }
  return true;
}

bool read_community_label(od::value v, std::optional<std::string>& label) {
  label.reset();
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t != od::json_type::object) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    // Other keys are skipped without reading their values.
    if (key != "label") continue;
    od::value val;
    if (field.value().get(val)) return false;
    od::json_type vt;
    if (val.type().get(vt)) return false;
    // A repeated "label" keeps the last one; a non-string resets it to absent.
    label.reset();
    if (vt == od::json_type::string && !read_string(val, label)) return false;
  }
  return true;
}

}  // namespace

// Held behind a unique_ptr, so Data keeps one address while a KgIndex is moved and the views in
// keys and position stay valid.
struct KgIndex::Data {
  simdjson::padded_string bytes;
  od::parser parser;  // owns the unescaped keys
  // One entry per distinct key, in order of first appearance.
  std::vector<KeyInfo> keys;
  // Maps each key to its slot in keys.
  std::unordered_map<std::string_view, uint32_t> position;
  // A separate parser: iterating the load parser again would overwrite the unescaped keys that
  // keys and position point into. It is mutable so that the const entry can use it.
  mutable od::parser entry_parser;
};

KgIndex::KgIndex(std::unique_ptr<Data> data) : data_(std::move(data)) {}
KgIndex::KgIndex(KgIndex&&) noexcept = default;
KgIndex& KgIndex::operator=(KgIndex&&) noexcept = default;
KgIndex::~KgIndex() = default;

// Returns nullopt for a file that cannot be read or is not regular, for invalid JSON, for a root
// that is not an object, and for content after the root.
std::optional<KgIndex> KgIndex::load(const std::filesystem::path& file) {
  auto bytes = read_padded(file);
  if (!bytes) return std::nullopt;
  auto data = std::make_unique<Data>();
  data->bytes = std::move(*bytes);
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
      // The raw object text includes its braces, so an empty object "{}" is still non-empty here,
      // while a value of any other type leaves object empty.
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
  return KgIndex(std::move(data));
}

bool KgIndex::contains(std::string_view key) const { return data_->position.contains(key); }

// A linear scan in first-appearance order. A key without a base name, such as "..", is compared
// whole. With name "a.py", both "src/a.py" and "lib/./a.py/" match.
std::vector<std::string_view> KgIndex::keys_with_base_name(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& k : data_->keys) {
    const auto b = base_name(k.key);
    if (b ? *b == name : k.key == name) out.push_back(k.key);
  }
  return out;
}

std::optional<FileEntry> KgIndex::entry(std::string_view key) const {
  const auto it = data_->position.find(key);
  if (it == data_->position.end()) return std::nullopt;
  const KeyInfo& info = data_->keys[it->second];
  FileEntry entry;
  // A present key whose value is not an object yields an entry with is_object false; only a
  // missing key yields nullopt.
  if (info.object.empty()) return entry;  // not an object
  entry.is_object = true;
  // The raw object lies inside the padded file buffer, so it has padding after it.
  const char* end_of_buffer = data_->bytes.data() + data_->bytes.size() + simdjson::SIMDJSON_PADDING;
  // The capacity tells simdjson how many readable bytes follow the start of the object, counting
  // the buffer's padding.
  const simdjson::padded_string_view view(info.object.data(), info.object.size(),
                                          static_cast<size_t>(end_of_buffer - info.object.data()));
  od::document doc;
  if (data_->entry_parser.iterate(view).get(doc)) return std::nullopt;
  od::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  for (auto field : obj) {
    std::string_view k;
    od::value v;
    if (field.unescaped_key().get(k) || field.value().get(v)) return std::nullopt;
    bool ok = true;
    // Only callers, callees, processes and community mark an entry as detailed, even when their
    // values have the wrong type; dependencies and dependents do not.
    if (k == "callers") {
      entry.detailed = true;
      ok = read_list(v, entry.callers, read_relation);
    } else if (k == "callees") {
      entry.detailed = true;
      ok = read_list(v, entry.callees, read_relation);
    } else if (k == "dependencies") {
      ok = read_list(v, entry.dependencies, read_relation);
    } else if (k == "dependents") {
      ok = read_list(v, entry.dependents, read_relation);
    } else if (k == "processes") {
      entry.detailed = true;
      ok = read_list(v, entry.processes, read_flow_step);
    } else if (k == "community") {
      entry.detailed = true;
      ok = read_community_label(v, entry.community_label);
    }
    // Any malformed field makes the whole lookup return nullopt rather than a partial entry.
    if (!ok) return std::nullopt;
  }
  return entry;
}

// Splits on '/' and ignores empty and "." pieces. Examples: "a/b.py" gives "b.py"; "a/b/" gives
// "b"; "", "./" and "a/.." give nullopt.
std::optional<std::string_view> base_name(std::string_view path) {
  std::string_view last;
  bool any = false;
  size_t start = 0;
  // The <= also examines the piece after the last slash; start then becomes size + 1, which ends
  // the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") {
      last = piece;
      any = true;
    }
    start = slash + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return last;
}

}  // namespace kg_lookup
