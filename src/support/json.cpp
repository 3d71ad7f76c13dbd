#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/text.hpp"

namespace json {

using support::Error;
using support::Result;

namespace {

constexpr int kMaxDepth = 128;

// A number kept as written travels as a binary value of this subtype: no JSON
// text reads as a binary value, so it cannot be mistaken for one.
constexpr uint8_t kNumberTextSubtype = 'n';

Value number_as_written(std::string_view text) {
  return Value::binary(Value::binary_t::container_type(text.begin(), text.end()), kNumberTextSubtype);
}

}  // namespace

namespace {

// An object's members while it is read: freed by release when reading ends
// early (by an error or for want of memory).
struct Members {
  std::vector<std::pair<std::string, Value>> list;  // moved, never copied, as it grows

  Members() = default;
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() {
    for (auto& [key, value] : list) release(value);
  }
  // Moves every member into `obj` (empty); when room for them cannot be
  // had it throws, and they stay here.
  void move_into(Value::object_t& obj) {
    obj.reserve(list.size());  // no copy below: the keys and trees are moved into room already there
    for (auto& [key, value] : list) obj.emplace_back(std::move(key), std::move(value));
    list.clear();
  }
};

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Numbers numbers) : s_(text), numbers_(numbers) {}

  Result<Document> run() {
    Document doc;
    doc_ = &doc;
    skip_ws();
    if (!parse_value(doc.root, 0)) return take_error();
    skip_ws();
    if (pos_ < s_.size()) {
      advance();
      return Error(positioned("trailing characters"));
    }
    return doc;
  }

 private:
  std::string_view s_;
  Numbers numbers_;
  size_t pos_ = 0;
  Position at_{1, 0};
  Document* doc_ = nullptr;
  std::optional<Error> error_;

  Result<Document> take_error() { return std::move(*error_); }

  std::string positioned(std::string_view message) const {
    return std::string(message) + " at line " + std::to_string(at_.line) + " column " + std::to_string(at_.column);
  }
  bool fail(std::string_view message) {
    error_ = Error(positioned(message));
    return false;
  }
  void advance() {
    if (s_[pos_] == '\n') {
      ++at_.line;
      at_.column = 0;
    } else {
      ++at_.column;
    }
    ++pos_;
  }
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  bool parse_value(Value& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    const size_t index = doc_->ends_.size();
    doc_->ends_.emplace_back();
    bool ok = false;
    switch (s_[pos_]) {
      case '{': ok = parse_object(out, depth + 1); break;
      case '[': ok = parse_array(out, depth + 1); break;
      case '"': {
        std::string str;
        ok = parse_string(str);
        if (ok) out = std::move(str);
        break;
      }
      case 't': ok = parse_literal("true") && (out = true, true); break;
      case 'f': ok = parse_literal("false") && (out = false, true); break;
      case 'n': ok = parse_literal("null") && (out = nullptr, true); break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          ok = parse_number(out);
        } else {
          advance();
          return fail("expected value");
        }
    }
    if (ok) doc_->ends_[index] = at_;
    return ok;
  }

  bool parse_literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[pos_] != c) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    return true;
  }

  bool parse_number(Value& out) {
    const size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') advance();
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
      advance();
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        advance();
        return fail("invalid number");
      }
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      advance();
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') advance();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      advance();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) {
        advance();
        return fail("invalid number");
      }
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') advance();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    Value value;
    const bool in_range = number_value(first, last, is_float, value);
    if (numbers_ == Numbers::as_written) {
      const std::string_view written(first, static_cast<size_t>(last - first));
      std::string again;
      if (in_range) append_compact(again, value);
      if (again != written) {
        out = number_as_written(written);
        return true;
      }
    }
    if (!in_range) return fail("number out of range");
    out = std::move(value);
    return true;
  }

  // The number's value; false when it is too large for a double.
  static bool number_value(const char* first, const char* last, bool is_float, Value& out) {
    if (!is_float) {
      if (*first == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero, as strtod does; overflow is out of range.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
      if (!std::isfinite(d)) return false;
    }
    out = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      const int h = hex_value(s_[pos_]);
      advance();
      if (h < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  bool parse_string(std::string& out) {
    advance();  // opening quote
    size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        advance();
        return true;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        out.append(s_.substr(run, pos_ - run));
        advance();
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        const char e = s_[pos_];
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                return fail("unexpected end of hex escape");
              }
              advance();
              advance();
              uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        run = pos_;
        continue;
      }
      if (c < 0x80) {
        advance();
        continue;
      }
      // Multi-byte character: must be well-formed UTF-8.
      size_t next = pos_;
      const char32_t cp = text::next_code_point(s_, next);
      if (cp == 0xFFFD && !(next - pos_ == 3 && s_.substr(pos_, 3) == "\xEF\xBF\xBD")) {
        advance();
        return fail("invalid UTF-8 in string");
      }
      at_.column += static_cast<uint32_t>(next - pos_);
      pos_ = next;
    }
  }

  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      advance();
      return true;
    }
    while (true) {
      skip_ws();
      arr.emplace_back();
      if (!parse_value(arr.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      const char c = s_[pos_];
      advance();
      if (c == ']') return true;
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        advance();
        return fail("trailing comma");
      }
    }
  }

  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) {
      advance();
      return fail("recursion limit exceeded");
    }
    advance();
    out = Value::object();
    // The members gather in a list of their own, moved into the object at
    // the end: the object's list copies its members (keys and trees) when
    // it grows, and a tree copied in part is freed by a destructor that
    // takes memory, where none may be left.
    Members members;
    std::unordered_set<std::string> seen;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      advance();
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') {
        advance();
        return fail("key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_ws();
      members.list.emplace_back(std::move(key), Value());
      if (!parse_value(members.list.back().second, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      const char c = s_[pos_];
      advance();
      if (c == '}') {
        members.move_into(out.get_ref<Value::object_t&>());
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        advance();
        return fail("trailing comma");
      }
    }
  }
};

Result<Document> parse(std::string_view text, Numbers numbers) { return Parser(text, numbers).run(); }

std::optional<std::string_view> number_text(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

// A value with nothing under it: a scalar, a string, or an empty array or
// object, which Value's destructor frees without taking memory.
bool bare(const Value& v) { return !v.is_structured() || v.empty(); }

// The last child of a non-empty array or object, and dropping it.
Value& last_child(Value& v) {
  if (v.is_array()) return v.get_ref<Value::array_t&>().back();
  return v.get_ref<Value::object_t&>().back().second;
}
void drop_last_child(Value& v) {
  if (v.is_array()) {
    v.get_ref<Value::array_t&>().pop_back();
  } else {
    v.get_ref<Value::object_t&>().pop_back();
  }
}

}  // namespace

void release(Value& tree) noexcept {
  // Depth first from the last child. A container gone down from waits on
  // a chain whose links are kept in its own last slot (emptied by going
  // down), so going back up needs no stack; only bare values are freed.
  Value chain;  // null, or a container whose last slot holds the rest of the chain
  Value current(std::move(tree));
  tree = nullptr;
  while (true) {
    if (bare(current)) {
      current = nullptr;
      if (chain.is_null()) return;
      Value rest(std::move(last_child(chain)));
      drop_last_child(chain);  // a null slot
      current = std::move(chain);
      chain = std::move(rest);
      continue;
    }
    Value& last = last_child(current);
    if (bare(last)) {
      drop_last_child(current);
      continue;
    }
    Value child(std::move(last));
    last = std::move(chain);
    chain = std::move(current);
    current = std::move(child);
  }
}

std::shared_ptr<const Value> share(Value&& tree) {
  // When the shared_ptr cannot be made, it frees the tree with its deleter.
  return std::shared_ptr<const Value>(new Value(std::move(tree)), [](const Value* v) {
    release(*const_cast<Value*>(v));
    delete v;
  });
}

Position Document::end_of(const Value& node) const {
  // Values were numbered in pre-order while parsing; walk the tree the same way.
  std::vector<const Value*> stack{&root};
  size_t index = 0;
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v == &node) return index < ends_.size() ? ends_[index] : Position{};
    ++index;
    if (v->is_object()) {
      const auto& obj = v->get_ref<const Value::object_t&>();
      for (auto it = obj.rbegin(); it != obj.rend(); ++it) stack.push_back(&it->second);
    } else if (v->is_array()) {
      const auto& arr = v->get_ref<const Value::array_t&>();
      for (auto it = arr.rbegin(); it != arr.rend(); ++it) stack.push_back(&*it);
    }
  }
  return Position{};
}

Error Document::error_at(const Value& node, std::string_view message) const {
  const Position p = end_of(node);
  return Error(std::string(message) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column));
}

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Result<ObjectReader> ObjectReader::open(const Document& doc, const Value& v, std::string_view record) {
  if (!v.is_object()) {
    return doc.error_at(v, "invalid type: " + std::string(kind_name(v)) + ", expected " + std::string(record));
  }
  return ObjectReader(&doc, &v);
}

const Value* ObjectReader::find(std::string_view key) const {
  for (const auto& [k, val] : obj_->get_ref<const Value::object_t&>()) {
    if (k == key) return &val;
  }
  return nullptr;
}

Error ObjectReader::type_error(const Value& node, std::string_view expected) const {
  return doc_->error_at(node, "invalid type: " + std::string(kind_name(node)) + ", expected " + std::string(expected));
}

Error ObjectReader::missing(std::string_view key) const {
  return doc_->error_at(*obj_, "missing field `" + std::string(key) + "`");
}

Result<std::optional<std::string>> ObjectReader::opt_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return type_error(*v, "a string");
  return std::optional<std::string>(v->get_ref<const std::string&>());
}

Result<std::optional<bool>> ObjectReader::opt_bool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return type_error(*v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<uint64_t>> ObjectReader::opt_uint(std::string_view key, uint64_t max, std::string_view type_name) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<uint64_t>();
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n > max) return error_at(*v, "invalid value: integer, expected " + std::string(type_name));
    return std::optional<uint64_t>(n);
  }
  if (v->is_number_integer()) return error_at(*v, "invalid value: integer, expected " + std::string(type_name));
  return type_error(*v, type_name);
}

Result<std::optional<int64_t>> ObjectReader::opt_int(std::string_view key, int64_t min, int64_t max,
                                                     std::string_view type_name) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (max < 0 || n > static_cast<uint64_t>(max)) {
      return error_at(*v, "invalid value: integer, expected " + std::string(type_name));
    }
    return std::optional<int64_t>(static_cast<int64_t>(n));
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n < min || n > max) return error_at(*v, "invalid value: integer, expected " + std::string(type_name));
    return std::optional<int64_t>(n);
  }
  return type_error(*v, type_name);
}

Result<std::optional<double>> ObjectReader::opt_number(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return type_error(*v, "f64");
  return std::optional<double>(v->get<double>());
}

Result<std::optional<std::vector<std::string>>> ObjectReader::opt_string_list(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return type_error(*v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v->get_ref<const Value::array_t&>()) {
    if (!item.is_string()) return type_error(item, "a string");
    out.push_back(item.get_ref<const std::string&>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// ---- writing ----

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of w that needs an escape: below 0x20, '"' or
// '\\'. (The borrow of a flagged byte can flag the byte above it too; the
// lowest flag is always right, and only it is used.)
uint64_t escape_bits(uint64_t w) {
  const auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// For each byte, the letter that follows the backslash of its escape ('u'
// for the \u00XX form), or 0 when it is written as it is.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

size_t next_escape(std::string_view s, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (const uint64_t bits = escape_bits(w); bits != 0) return i + static_cast<size_t>(__builtin_ctzll(bits)) / 8;
  }
  for (; i < s.size(); ++i) {
    if (kEscapes[static_cast<unsigned char>(s[i])] != 0) return i;
  }
  return s.size();
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

void append_escaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Plain runs are appended whole, each escape after its run.
  size_t run = 0;
  for (size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, run)) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscapes[c];
    char escape[6] = {'\\', e, '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(s.data() + run, i - run);
    out.append(escape, e == 'u' ? 6 : 2);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and exponent, then laid out as the common
  // shortest-float printers do.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  out += sign;
  if (digits == "0") {
    out += "0.0";
  } else if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

namespace {

void write_value(std::string& out, const Value& v, int indent, int level) {
  const auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: append_double(out, v.get<double>()); return;
    case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::binary: out += number_text(v).value_or("null"); return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent > 0 && !arr.empty()) newline(level);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, item] : obj) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(level + 1);
        append_string(out, key);
        out += indent > 0 ? ": " : ":";
        write_value(out, item, indent, level + 1);
      }
      if (indent > 0 && !obj.empty()) newline(level);
      out += '}';
      return;
    }
    default:
      out += "null";
  }
}

}  // namespace

std::string dump(const Value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

void append_compact(std::string& out, const Value& v) { write_value(out, v, 0, 0); }

std::string dump_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace json
