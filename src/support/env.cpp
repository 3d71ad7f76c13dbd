/*
 * Reads environment variables as UTF-8 strings. The switch, non-empty and count readers are all
 * built on get, so invalid UTF-8 counts as unset for each of them.
 */
#include "support/env.hpp"

#include <charconv>
#include <cstdlib>

#include "support/text.hpp"

namespace env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool is_on(const char* name) {
  const auto v = get(name);
  return v && *v == "1";
}

std::optional<std::string> non_empty(const char* name) {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

uint64_t count_or(const char* name, uint64_t fallback) {
  const auto v = get(name);
  if (!v) return fallback;
  std::string_view s = *v;
  // Accept a leading '+', as the usual unsigned parsers do.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  uint64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text, a '-', a lone '+', or a value beyond the uint64 range all give the fallback:
  // "12x", "-3" and "+" do.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fallback;
  return n;
}

}  // namespace env
