// Shell-style globs over whole texts (workload file names and JSON values):
// "*" any run of characters ("/" included), "?" one character, "[...]"
// classes (negated by a leading "!" or "^", with ranges), "{a,b}"
// alternatives, "\" for a literal next character. Compiled to one anchored
// pattern of the program's regex engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/regex.hpp"

namespace wm_glob {

class Glob {
 public:
  // Errors read "error parsing glob '{glob}': {reason}".
  static support::Result<Glob> compile(std::string_view glob, bool case_insensitive = false);
  bool matches(std::string_view text) const { return re_.is_match(text); }

 private:
  explicit Glob(regex::Regex re) : re_(std::move(re)) {}
  regex::Regex re_;
};

// Several globs, matching a text that any of them matches whole.
class GlobSet {
 public:
  static support::Result<GlobSet> compile(const std::vector<std::string>& globs);
  bool matches(std::string_view text) const { return re_.is_match(text); }

 private:
  explicit GlobSet(regex::Regex re) : re_(std::move(re)) {}
  regex::Regex re_;
};

// The unanchored pattern text of one glob, or the "error parsing glob" error.
support::Result<std::string> to_pattern(std::string_view glob);

}  // namespace wm_glob
