/*
 * Builds LookupLimits from its defaults and the QUORVEL_KG_* settings, and parses the minimum
 * confidence, which alone takes a signed decimal.
 */
#include "hooks/kg_lookup_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/env.hpp"

namespace kg_lookup {

LookupLimits LookupLimits::from_environment() {
  LookupLimits limits;
  limits.max_lookup = env::count_or("QUORVEL_KG_MAX_LOOKUP", limits.max_lookup);
  limits.top_k = env::count_or("QUORVEL_KG_TOPK", limits.top_k);
  // An absent variable leaves the default; a present one that does not parse gives 0.0.
  if (const auto v = env::get("QUORVEL_KG_MIN_CONFIDENCE")) limits.min_confidence = parse_min_confidence(*v);
  limits.python_only = env::is_on("QUORVEL_KG_PYTHON_ONLY");
  limits.strict_source = env::is_on("QUORVEL_KG_STRICT_SOURCE");
  return limits;
}

double parse_min_confidence(std::string_view s) {
  bool negative = false;
  // The one sign is taken here and applied at the end, so "--1" and "+-1" are rejected by the next
  // test.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and no "nan(...)" payload.
  if (s.empty() || s[0] == '+' || s[0] == '-' || s.find('(') != std::string_view::npos) return 0.0;
  double d = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // Anything left unparsed, such as the trailing blank of "0.5 ", gives 0.0.
  if (r.ptr != s.data() + s.size()) return 0.0;
  if (r.ec == std::errc::result_out_of_range) {
    d = std::strtod(std::string(s).c_str(), nullptr);  // overflow to infinity, underflow to zero
  } else if (r.ec != std::errc()) {
    return 0.0;
  }
  return negative ? -d : d;
}

}  // namespace kg_lookup
