/*
 * Splits RFC 6901 pointers into unescaped tokens and walks a JSON value with them. parse checks
 * the leading slash and the escapes, and keeps each token both as an object key and, when its raw
 * text is a canonical decimal, as an array index. evaluate then uses whichever of the two the
 * current value's type needs, and returns nullptr on any miss.
 */
#include "wm/json_pointer.hpp"

#include <limits>

namespace json_pointer {

namespace {

std::optional<size_t> array_index(std::string_view token) {
  // Leading zeros are rejected: "0" is index 0, but "01" is no index, so it can only match an
  // object key.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t digit = static_cast<size_t>(c - '0');
    // Overflow is checked before multiplying, so a token too large for size_t is no index rather
    // than wrapping to a small one.
    if (n > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The token unescaped; nullopt when a "~" is not followed by "0" or "1".
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out += raw[i];
      continue;
    }
    if (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
    out += raw[++i] == '0' ? '~' : '/';
  }
  return out;
}

}  // namespace

std::optional<std::vector<Token>> parse(std::string_view pointer) {
  std::vector<Token> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  size_t start = 1;
  while (true) {
    const size_t slash = pointer.find('/', start);
    const std::string_view raw = pointer.substr(start, slash == std::string_view::npos ? slash : slash - start);
    auto key = unescape(raw);
    if (!key) return std::nullopt;
    Token t;
    t.key = std::move(*key);
    // The index is taken from the raw text, not the unescaped key; the two differ only where a "~"
    // appears, and such a token is never all digits.
    t.index = array_index(raw);
    tokens.push_back(std::move(t));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return tokens;
}

const json::Value* evaluate(const json::Value& root, std::string_view pointer) {
  const auto tokens = parse(pointer);
  if (!tokens) return nullptr;
  const json::Value* at = &root;
  for (const Token& t : *tokens) {
    if (at->is_object()) {
      const auto it = at->find(t.key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (!t.index || *t.index >= at->size()) return nullptr;
      at = &(*at)[*t.index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace json_pointer
