// Shell-style globs over whole texts (workload file names and JSON values):
// "*" any run of characters ("/" included), "?" one character, "[...]"
// classes (negated by a leading "!" or "^", with ranges), "{a,b}"
// alternatives, "\" for a literal next character. A glob is matched by
// following every way through it at once, character by character, so a
// match takes time linear in the text (times the size of the glob), never
// the backtracking of a regex engine. Case-insensitive globs follow Unicode
// simple case folding, in literals, classes and ranges alike.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace wm_glob {

enum class Match { yes, no, out_of_time };

// The characters a case-insensitive glob takes for one another, those whose
// simple case foldings agree ("K", "k" and the Kelvin sign; "Σ", "σ" and
// "ς"), in code point order and `c` among them; empty when `c` has no such
// partner.
std::span<const char32_t> case_partners(char32_t c);

// A compiled glob, or several globs of which any may match. One Glob serves
// one thread at a time (it keeps the state sets of its matches).
class Glob {
 public:
  // Errors read "error parsing glob '{glob}': {reason}".
  static support::Result<Glob> compile(std::string_view glob, bool case_insensitive = false);
  // Matches a text that any of the (one or more) globs matches whole.
  static support::Result<Glob> compile_any(const std::vector<std::string>& globs);

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

  bool matches(std::string_view text) const;
  // As matches, but gives up once the deadline has passed (looked at after
  // every few thousand steps).
  Match matches_until(std::string_view text, std::chrono::steady_clock::time_point deadline) const;

  struct Program;

 private:
  struct Scratch;
  explicit Glob(std::shared_ptr<const Program> program);
  Match run(std::string_view text, const std::chrono::steady_clock::time_point* deadline) const;

  std::shared_ptr<const Program> program_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace wm_glob
