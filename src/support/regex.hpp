// The one regular-expression engine of the program: PCRE2 with the meaning
// the program's patterns are written for. \w \d \s \b (and their negations)
// are Unicode-aware (word = Alphabetic, marks, decimal digits, connector
// punctuation, Join_Control; space = White_Space), "$" without (?m) matches
// only at the very end, "^" with (?m) at the start of every line (also after
// a final "\n"), "\n" is the only line break, and the leftmost match
// wins with earlier alternatives first. A search that exceeds the match
// limits counts as no match.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace regex {

struct Span {
  size_t start = 0;
  size_t end = 0;
  size_t size() const { return end - start; }
};

// The groups of one match; group 0 is the whole match.
class Captures {
 public:
  Captures(std::string_view subject, std::vector<std::optional<Span>> groups)
      : subject_(subject), groups_(std::move(groups)) {}
  Span span() const { return *groups_[0]; }
  bool has(size_t i) const { return i < groups_.size() && groups_[i].has_value(); }
  std::optional<Span> span(size_t i) const { return i < groups_.size() ? groups_[i] : std::nullopt; }
  // The group's text, empty when it did not take part.
  std::string_view str(size_t i) const {
    return has(i) ? subject_.substr(groups_[i]->start, groups_[i]->size()) : std::string_view();
  }
  size_t size() const { return groups_.size(); }

 private:
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;
};

// How a pattern is compiled; the defaults are the meaning described above.
struct CompileOptions {
  bool case_insensitive = false;  // Unicode simple case folding
  bool multi_line = false;        // as (?m): "^" and "$" also at every line break
};

// A search's outcome, telling a search stopped by the match limits apart
// from a plain miss.
enum class Outcome { match, no_match, limit };

class Regex {
 public:
  static support::Result<Regex> compile(std::string_view pattern);
  static support::Result<Regex> compile(std::string_view pattern, const CompileOptions& options);
  // For the program's own fixed patterns: a pattern that does not compile is
  // an internal error that ends the process with the given message.
  static Regex fixed(std::string_view pattern, std::string_view what);

  bool is_match(std::string_view subject) const;
  std::optional<Span> find(std::string_view subject, size_t start = 0) const;
  // As find; on Outcome::match, *span holds the match.
  Outcome search(std::string_view subject, size_t start, Span* span) const;
  std::optional<Captures> captures(std::string_view subject, size_t start = 0) const;
  // Every non-overlapping match from left to right. An empty match right
  // where the previous match ended is skipped.
  std::vector<Span> find_all(std::string_view subject) const;
  std::vector<Captures> captures_all(std::string_view subject) const;
  size_t group_count() const;

  struct Code;

 private:
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// What a pattern's syntax says of it, for a caller choosing how to search
// with it.
struct PatternTraits {
  // A character that stands for itself, or is given by its code (\x41,
  // \n); escapes that name a class, an assertion or a property (\w, \b,
  // \p{Lu}), group syntax and repetition counts are not.
  bool has_literal = false;
  // One of those characters written as itself is upper case (Lu or Lt).
  bool has_upper_literal = false;
  // A look-around, a backtracking verb, an option that changes "^" and "$"
  // (m), a subject anchor (\A \z \Z \G), \K, or a group not known to be
  // harmless: a match in a whole text may differ from one in a line alone.
  bool depends_on_context = false;
};

PatternTraits pattern_traits(std::string_view pattern);

// The pattern text with every metacharacter escaped, so that it matches the
// text literally.
std::string escape(std::string_view literal);

}  // namespace regex
