// One strict JSON reader and one writer for the program's small documents
// (settings, state, hook input, replies). Objects keep their key order.
// The reader rejects repeated keys, trailing text and nesting deeper than
// 128 levels; its messages name line and column and quote nothing of the
// input but a repeated key.
// Large index files are read with simdjson elsewhere, not through this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace json {

using Value = nlohmann::ordered_json;

struct Position {
  uint32_t line = 1;    // 1-based
  uint32_t column = 0;  // 1-based byte column of the last byte read; 0 before the first
};

// Frees every value of the tree and leaves it null, taking no memory on
// the way and throwing nothing, however deep or wide it is: the tree's own
// slots hold the way back up. (A Value's own destructor takes memory for
// a tree with children, and ends the program when none is left.)
void release(Value& tree) noexcept;

// A tree shared read-only, freed by release when its last owner lets go.
std::shared_ptr<const Value> share(Value&& tree);

// A parsed document: the value and where each of its values ended, so that
// errors about a value's type can say where it is.
class Document {
 public:
  Value root;

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Frees the tree without taking memory (release).
  ~Document() { release(root); }

  // Where the value ended in the text. The value must belong to root.
  Position end_of(const Value& node) const;
  // "{message} at line {l} column {c}" for a value of this document.
  support::Error error_at(const Value& node, std::string_view message) const;

 private:
  friend class Parser;
  std::vector<Position> ends_;  // in pre-order of the values
};

// How the reader takes numbers. `as_written` is for the user's documents
// that are edited and written back: a number the writers would not give back
// byte for byte (1E3, 1.50, -0, an integer beyond 64 bits, 1e-400, 1e400) is
// kept as its text, which the writers give back as it was. Such a value is
// not a JSON number to the code that reads it (see number_text).
enum class Numbers { as_values, as_written };

support::Result<Document> parse(std::string_view text, Numbers numbers = Numbers::as_values);

// The text of a number kept as written; nullopt for every other value.
std::optional<std::string_view> number_text(const Value& v);

// The kind of a value as the messages name it ("a string", "integer", ...).
std::string_view kind_name(const Value& v);

// Reads the members of one object into a record, with positioned messages in
// the form "invalid type: {found}, expected {expected} at line {l} column {c}".
class ObjectReader {
 public:
  // Fails with "invalid type: {kind}, expected {record}" when v is not an object.
  static support::Result<ObjectReader> open(const Document& doc, const Value& v, std::string_view record);

  const Value& object() const { return *obj_; }
  // The member or nullptr (linear: meant for small objects).
  const Value* find(std::string_view key) const;
  // A member that is absent or null gives nullopt.
  support::Result<std::optional<std::string>> opt_string(std::string_view key) const;
  support::Result<std::optional<bool>> opt_bool(std::string_view key) const;
  support::Result<std::optional<uint64_t>> opt_uint(std::string_view key, uint64_t max, std::string_view type_name) const;
  support::Result<std::optional<int64_t>> opt_int(std::string_view key, int64_t min, int64_t max, std::string_view type_name) const;
  support::Result<std::optional<double>> opt_number(std::string_view key) const;
  // An array of strings; absent or null gives nullopt.
  support::Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view key) const;
  // "missing field `{key}`" at the end of the object.
  support::Error missing(std::string_view key) const;
  support::Error error_at(const Value& node, std::string_view message) const { return doc_->error_at(node, message); }
  support::Error type_error(const Value& node, std::string_view expected) const;

 private:
  ObjectReader(const Document* doc, const Value* obj) : doc_(doc), obj_(obj) {}
  const Document* doc_;
  const Value* obj_;
};

// Writers. Strings are escaped as JSON requires and no further: '"' and '\'
// with a backslash, control characters below 0x20 as \b \t \n \f \r or
// \u00XX (lowercase hex); every other byte is written as it is.
void append_string(std::string& out, std::string_view s);
// The same escapes without the quotes around them: s as the inside of a
// JSON string, for a string written in pieces.
void append_escaped(std::string& out, std::string_view s);
// Where the next byte of s at or after from lies that needs an escape in a
// JSON string (below 0x20, '"' or '\\'); s.size() when there is none.
size_t next_escape(std::string_view s, size_t from);
// Shortest text that reads back as the same double; integral values keep
// ".0"; exponent form outside 1e-5..1e16; NaN and infinities as null.
void append_double(std::string& out, double d);
std::string dump(const Value& v);         // compact
void append_compact(std::string& out, const Value& v);  // dump, appended to out
std::string dump_pretty(const Value& v);  // two-space indent, no final newline

}  // namespace json
