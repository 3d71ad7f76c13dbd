// `grep`: the documents' lines that match a pattern, printed the way a
// command-line search tool prints them.
#include <cstring>
#include <limits>
#include <utf8proc.h>

#include "support/regex.hpp"
#include "wm/wm_commands.hpp"

namespace wm_commands {

using support::Error;
using support::Result;
using wm_fs::WorkloadFiles;

// ---- options

namespace parse_int_flag {

namespace {

std::optional<uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Error not_an_integer(std::string_view flag, std::string_view text) {
  return Error("flag '" + std::string(flag) + "' expects an integer, got '" + std::string(text) + "'");
}

}  // namespace

Result<std::optional<uint64_t>> attached(std::string_view arg, std::string_view short_flag) {
  if (arg.size() <= 2 || arg.substr(0, 2) != short_flag) return std::optional<uint64_t>();
  const auto n = parse_number(arg.substr(2));
  if (!n) return not_an_integer(short_flag, arg.substr(2));
  return std::optional<uint64_t>(n);
}

Result<std::optional<uint64_t>> long_equals(std::string_view arg, std::string_view long_flag) {
  if (arg.size() <= long_flag.size() || arg.substr(0, long_flag.size()) != long_flag || arg[long_flag.size()] != '=') {
    return std::optional<uint64_t>();
  }
  const std::string_view text = arg.substr(long_flag.size() + 1);
  if (text.empty()) return Error("flag '" + std::string(long_flag) + "=' requires a value");
  const auto n = parse_number(text);
  if (!n) return not_an_integer(long_flag, text);
  return std::optional<uint64_t>(n);
}

Result<uint64_t> separate(std::string_view flag, std::string_view value) {
  const auto n = parse_number(value);
  if (!n) return not_an_integer(flag, value);
  return *n;
}

}  // namespace parse_int_flag

namespace {

struct NumericFlag {
  std::string_view short_flag;
  std::string_view long_flag;
};
constexpr NumericFlag kNumericFlags[] = {
    {"-A", "--after-context"}, {"-B", "--before-context"}, {"-C", "--context"},
    {"-m", "--max-count"},     {"-M", "--max-columns"},
};

void set_numeric(GrepOptions& o, std::string_view short_flag, uint64_t n) {
  switch (short_flag[1]) {
    case 'A': o.after_context = n; break;
    case 'B': o.before_context = n; break;
    case 'C': o.after_context = o.before_context = n; break;
    case 'm': o.max_count = n; break;
    default: o.max_columns = n; break;
  }
}

bool* switch_flag(GrepOptions& o, std::string_view arg) {
  struct Switch {
    std::string_view short_flag;
    std::string_view long_flag;
    bool GrepOptions::*field;
  };
  static constexpr Switch kSwitches[] = {
      {"-i", "--ignore-case", &GrepOptions::ignore_case},
      {"-S", "--smart-case", &GrepOptions::smart_case},
      {"-F", "--fixed-strings", &GrepOptions::fixed_strings},
      {"-w", "--word-regexp", &GrepOptions::word},
      {"-v", "--invert-match", &GrepOptions::invert},
      {"-n", "--line-number", &GrepOptions::line_number},
      {"-c", "--count", &GrepOptions::count},
      {"-l", "--files-with-matches", &GrepOptions::files_with_matches},
  };
  for (const Switch& s : kSwitches) {
    if (arg == s.short_flag || arg == s.long_flag) return &(o.*s.field);
  }
  return nullptr;
}

}  // namespace

Result<GrepOptions> parse_grep_args(const std::vector<std::string>& args, bool color) {
  GrepOptions o;
  o.color = color;
  bool have_pattern = false;
  bool positional_only = false;
  const auto positional = [&](const std::string& arg) {
    if (have_pattern) {
      o.globs.push_back(arg);
    } else {
      o.pattern = arg;
      have_pattern = true;
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (positional_only) {
      positional(arg);
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (bool* flag = switch_flag(o, arg)) {
      *flag = true;
      continue;
    }
    bool handled = false;
    for (const NumericFlag& f : kNumericFlags) {
      auto attached = parse_int_flag::attached(arg, f.short_flag);
      if (!attached.ok()) return std::move(attached).error();
      auto equals = parse_int_flag::long_equals(arg, f.long_flag);
      if (!equals.ok()) return std::move(equals).error();
      const std::optional<uint64_t> n = *attached ? *attached : *equals;
      if (n) {
        set_numeric(o, f.short_flag, *n);
        handled = true;
        break;
      }
    }
    if (handled) continue;
    if (arg.size() > 7 && arg.rfind("--glob=", 0) == 0) {
      o.globs.push_back(arg.substr(7));
      continue;
    }
    for (const NumericFlag& f : kNumericFlags) {
      if (arg != f.short_flag && arg != f.long_flag) continue;
      if (i + 1 >= args.size()) return Error("flag '" + arg + "' requires a value");
      auto n = parse_int_flag::separate(arg, args[++i]);
      if (!n.ok()) return std::move(n).error();
      set_numeric(o, f.short_flag, *n);
      handled = true;
      break;
    }
    if (handled) continue;
    if (arg == "-g" || arg == "--glob") {
      if (i + 1 >= args.size()) return Error("flag '" + arg + "' requires a value");
      o.globs.push_back(args[++i]);
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-') {
      return Error("unknown flag '" + arg + "' (use `--` before a literal pattern that starts with '-')");
    }
    positional(arg);
  }
  if (!have_pattern) return Error("missing PATTERN");
  return o;
}

// ---- the matcher

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A literal pattern: every non-alphanumeric ASCII character escaped (a "\"
// before any of them is always literal; no \Q...\E, which an embedded "\E"
// would end).
std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c)) out += '\\';
    out += c;
  }
  return out;
}

struct Matcher {
  regex::Regex line;                   // one line alone, without its newline
  std::optional<regex::Regex> buffer;  // the same in multi-line mode, to scan a whole document
};

Result<Matcher> build_matcher(const GrepOptions& o) {
  const std::string pattern = o.fixed_strings ? escape_literal(o.pattern) : o.pattern;
  const regex::PatternTraits traits = regex::pattern_traits(pattern);
  regex::CompileOptions options;
  if (o.ignore_case) {
    options.case_insensitive = true;
  } else if (o.smart_case) {
    options.case_insensitive = traits.has_literal && !traits.has_upper_literal;
  }
  const auto quoted_error = [&](const Error& e) {
    std::string_view reason = e.message();
    constexpr std::string_view kPrefix = "regex parse error: ";
    if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
    return Error("regex parse error in '" + o.pattern + "': " + std::string(reason));
  };
  auto alone = regex::Regex::compile(pattern, options);
  if (!alone.ok()) return quoted_error(alone.error());
  std::string full = pattern;
  if (o.word) {
    full = "(?<!\\w)(?:" + pattern + ")(?!\\w)";
    alone = regex::Regex::compile(full, options);
    if (!alone.ok()) return quoted_error(alone.error());
  }
  Matcher m{std::move(alone).value(), std::nullopt};
  // Where a match in the whole document is one in its line alone, the
  // document is searched at once.
  if (!traits.depends_on_context) {
    regex::CompileOptions multi = options;
    multi.multi_line = true;
    auto buffer = regex::Regex::compile(full, multi);
    if (buffer.ok()) m.buffer = std::move(buffer).value();
  }
  return m;
}

// ---- the searcher

struct Line {
  size_t start = 0;
  size_t end = 0;  // before its "\n", if any
};

// The time one request may take; checked between regex calls.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds budget) : deadline_(std::chrono::steady_clock::now() + budget) {}
  // Counts one regex call; true once the deadline has passed.
  bool spent(bool costly = false) {
    if (expired_) return true;
    if (!costly && (++calls_ & 63u) != 0) return false;
    expired_ = std::chrono::steady_clock::now() >= deadline_;
    return expired_;
  }
  bool expired() const { return expired_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void expire() { expired_ = true; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  uint32_t calls_ = 0;
  bool expired_ = false;
};

class Searcher {
 public:
  Searcher(const Matcher& m, bool invert, std::string_view doc, Budget& budget)
      : m_(m), invert_(invert), doc_(doc), budget_(budget), whole_(m.buffer.has_value()) {}

  Line line_at(size_t start) const {
    const void* nl = std::memchr(doc_.data() + start, '\n', doc_.size() - start);
    return {start, nl == nullptr ? doc_.size() : static_cast<size_t>(static_cast<const char*>(nl) - doc_.data())};
  }

  // The start of the line before the one that starts at `start`, not before `floor`.
  size_t previous_line_start(size_t start, size_t floor) const {
    size_t i = start - 1;  // the "\n" that ends the previous line
    while (i > floor && doc_[i - 1] != '\n') --i;
    return i;
  }

  bool has_newline(const Line& l) const { return l.end < doc_.size(); }

  // The next selected line starting at or after `from`, a line start.
  std::optional<Line> next_selected(size_t from) {
    if (!invert_) return next_match(from);
    while (from < doc_.size()) {
      if (!match_known_ || (next_match_ && next_match_->start < from)) {
        next_match_ = next_match(from);
        match_known_ = true;
      }
      if (budget_.expired()) return std::nullopt;
      if (!next_match_ || next_match_->start > from) return line_at(from);
      from = next_match_->end + 1;
    }
    return std::nullopt;
  }

 private:
  bool line_matches(const Line& l) {
    regex::Span span;
    const auto outcome = m_.line.search(doc_.substr(l.start, l.end - l.start), 0, &span);
    budget_.spent(outcome == regex::Outcome::limit);
    return outcome == regex::Outcome::match;  // a line that hits the match limit does not match
  }

  std::optional<Line> next_match(size_t from) {
    while (whole_ && from < doc_.size() && !budget_.spent()) {
      regex::Span span;
      const auto outcome = m_.buffer->search(doc_, from, &span);
      if (outcome == regex::Outcome::no_match) return std::nullopt;
      if (outcome == regex::Outcome::limit) {
        whole_ = false;  // try the rest of this document line by line
        break;
      }
      // At the very end there is a line only when the document does not end with a newline.
      if (span.start == doc_.size() && (doc_.empty() || doc_.back() == '\n')) return std::nullopt;
      size_t start = span.start;
      while (start > from && doc_[start - 1] != '\n') --start;
      const Line l = line_at(span.start);
      const Line candidate{start, l.end};
      const bool within_line = span.end <= candidate.end;
      if (within_line || line_matches(candidate)) return candidate;
      from = candidate.end + 1;
    }
    while (from < doc_.size() && !budget_.spent()) {
      const Line l = line_at(from);
      if (line_matches(l)) return l;
      from = l.end + 1;
    }
    return std::nullopt;
  }

  const Matcher& m_;
  bool invert_;
  std::string_view doc_;
  Budget& budget_;
  bool whole_;
  std::optional<Line> next_match_;
  bool match_known_ = false;
};

// ---- the printer

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kOmitted = " [... omitted end of long line]";

// The bytes of the first n grapheme clusters of text.
size_t grapheme_prefix(std::string_view text, uint64_t n) {
  size_t pos = 0;
  uint64_t clusters = 0;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  while (pos < text.size()) {
    utf8proc_int32_t code = -1;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                static_cast<utf8proc_ssize_t>(text.size() - pos), &code);
    if (len < 1) {
      len = 1;
      code = -1;  // an invalid byte is a cluster of its own
    }
    const bool boundary = prev < 0 || code < 0 || utf8proc_grapheme_break_stateful(prev, code, &state);
    if (boundary) {
      if (clusters == n) return pos;
      ++clusters;
      if (code < 0) state = 0;
    }
    prev = code;
    pos += static_cast<size_t>(len);
  }
  return pos;
}

class Printer {
 public:
  Printer(const GrepOptions& o, std::string& out) : o_(o), out_(out) {}

  void path(std::string_view name) {
    if (o_.color) out_ += kReset;
    out_ += name;
    if (o_.color) out_ += kReset;
  }

  void line(std::string_view name, std::string_view doc, const Line& l, std::optional<uint64_t> number,
            bool selected) {
    const char sep = selected ? ':' : '-';
    path(name);
    out_ += sep;
    if (number) {
      if (o_.color) out_ += kReset;
      out_ += std::to_string(*number);
      if (o_.color) out_ += kReset;
      out_ += sep;
    }
    const std::string_view text = doc.substr(l.start, l.end - l.start);
    const uint64_t length = text.size() + (l.end < doc.size() ? 1 : 0);
    if (o_.max_columns && length > *o_.max_columns) {
      out_ += text.substr(0, grapheme_prefix(text, *o_.max_columns));
      out_ += kOmitted;
    } else {
      out_ += text;
    }
    out_ += '\n';
  }

  void context_break() { out_ += "--\n"; }

 private:
  const GrepOptions& o_;
  std::string& out_;
};

// Line numbers of one document, counted forward as the search goes.
class LineCounter {
 public:
  explicit LineCounter(std::string_view doc) : doc_(doc) {}
  uint64_t at(size_t pos) {
    const char* p = doc_.data() + counted_pos_;
    const char* end = doc_.data() + pos;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      ++line_;
      p = static_cast<const char*>(nl) + 1;
    }
    counted_pos_ = pos;
    return line_;
  }

 private:
  std::string_view doc_;
  size_t counted_pos_ = 0;
  uint64_t line_ = 1;
};

// Searches one document; returns whether it had a selected line. Stops
// early once `out` holds more than reply_cap bytes.
bool search_document(const GrepOptions& o, const Matcher& m, std::string_view name, std::string_view doc,
                     Budget& budget, size_t reply_cap, std::string& out) {
  Searcher searcher(m, o.invert, doc, budget);
  Printer printer(o, out);
  if (o.files_with_matches) {
    if (o.max_count && *o.max_count == 0) return false;
    if (!searcher.next_selected(0)) return false;
    printer.path(name);
    out += '\n';
    return true;
  }
  if (o.count) {
    uint64_t count = 0;
    size_t pos = 0;
    while (!o.max_count || count < *o.max_count) {
      const auto l = searcher.next_selected(pos);
      if (!l) break;
      ++count;
      pos = l->end + 1;
    }
    if (count == 0) return false;
    printer.path(name);
    out += ':';
    out += std::to_string(count);
    out += '\n';
    return true;
  }

  const bool context = o.after_context > 0 || o.before_context > 0;
  const bool numbered = o.line_number || context;
  LineCounter numbers(doc);
  uint64_t selected = 0;
  uint64_t after_left = 0;
  size_t pos = 0;            // the first line not yet looked at
  size_t printed_end = 0;    // just after the last printed line
  bool printed = false;
  const auto print = [&](const Line& l, bool is_selected) {
    if (context && printed && printed_end < l.start) printer.context_break();
    printer.line(name, doc, l, numbered ? std::optional<uint64_t>(numbers.at(l.start)) : std::nullopt, is_selected);
    printed = true;
    printed_end = l.end + 1;
  };
  while (pos < doc.size() && out.size() <= reply_cap) {
    const bool at_limit = o.max_count && selected >= *o.max_count;
    if (at_limit && after_left == 0) break;
    const auto next = searcher.next_selected(pos);
    if (budget.expired()) break;
    const size_t bound = next ? next->start : doc.size();
    while (after_left > 0 && pos < bound) {
      const Line l = searcher.line_at(pos);
      print(l, false);
      --after_left;
      pos = l.end + 1;
    }
    if (at_limit || !next) break;
    size_t before = next->start;
    for (uint64_t k = 0; k < o.before_context && before > pos; ++k) before = searcher.previous_line_start(before, pos);
    while (before < next->start) {
      const Line l = searcher.line_at(before);
      print(l, false);
      before = l.end + 1;
    }
    print(*next, true);
    ++selected;
    after_left = o.after_context;
    pos = next->end + 1;
  }
  return selected > 0;
}

}  // namespace

Result<CommandOutput> grep(const WorkloadFiles& files, const GrepOptions& options, const GrepLimits& limits) {
  auto matcher = build_matcher(options);
  if (!matcher.ok()) return std::move(matcher).error();
  std::optional<wm_glob::Glob> globs;
  if (!options.globs.empty()) {
    auto set = wm_glob::Glob::compile_any(options.globs);
    if (!set.ok()) return std::move(set).error();
    globs = std::move(set).value();
  }
  Budget budget(limits.budget);
  CommandOutput result;
  bool any = false;
  for (const auto& [name, bytes] : files) {
    if (globs) {
      const wm_glob::Match m = globs->matches_until(name, budget.deadline());
      if (m == wm_glob::Match::out_of_time) budget.expire();
      if (m == wm_glob::Match::no) continue;
    }
    if (!budget.expired() && search_document(options, *matcher, name, bytes, budget, limits.reply_cap, result.out)) {
      any = true;
    }
    if (result.out.size() > limits.reply_cap) {
      return reply_too_large(limits.reply_cap, "narrow the search with -g, --max-count or --files-with-matches");
    }
    if (budget.expired()) {
      return Error("search stopped after " + std::to_string(limits.budget.count()) +
                   " ms: the pattern is too costly for these documents; simplify it or narrow the files with -g");
    }
  }
  if (!result.out.empty() && result.out.back() != '\n') result.out += '\n';
  result.exit = any ? 0 : 1;
  return result;
}

}  // namespace wm_commands
