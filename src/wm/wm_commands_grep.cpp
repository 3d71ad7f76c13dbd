// `grep`: the documents' lines that match a pattern, printed the way a
// command-line search tool prints them.
#include <charconv>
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
  // No time limit: for a search made again that ended within its budget.
  static Budget unlimited() { return Budget(std::chrono::steady_clock::time_point::max()); }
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
  explicit Budget(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  std::chrono::steady_clock::time_point deadline_;
  uint32_t calls_ = 0;
  bool expired_ = false;
};

// Where the search of one document stands between two calls.
struct SearchState {
  bool whole = false;  // the document is searched at once, not line by line
  std::optional<Line> next_match;
  bool match_known = false;
};

class Searcher {
 public:
  Searcher(const Matcher& m, bool invert, std::string_view doc, Budget& budget, SearchState& state)
      : m_(m), invert_(invert), doc_(doc), budget_(budget), state_(state) {}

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

  // The next selected line starting at or after `from`, a line start.
  std::optional<Line> next_selected(size_t from) {
    if (!invert_) return next_match(from);
    while (from < doc_.size()) {
      if (!state_.match_known || (state_.next_match && state_.next_match->start < from)) {
        state_.next_match = next_match(from);
        state_.match_known = true;
      }
      if (budget_.expired()) return std::nullopt;
      if (!state_.next_match || state_.next_match->start > from) return line_at(from);
      from = state_.next_match->end + 1;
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
    while (state_.whole && from < doc_.size() && !budget_.spent()) {
      regex::Span span;
      const auto outcome = m_.buffer->search(doc_, from, &span);
      if (outcome == regex::Outcome::no_match) return std::nullopt;
      if (outcome == regex::Outcome::limit) {
        state_.whole = false;  // try the rest of this document line by line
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
  SearchState& state_;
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

// Line numbers of one document, counted forward as the search goes.
struct LineCounter {
  size_t counted_pos = 0;
  uint64_t line = 1;
  uint64_t at(std::string_view doc, size_t pos) {
    const char* p = doc.data() + counted_pos;
    const char* end = doc.data() + pos;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      ++line;
      p = static_cast<const char*>(nl) + 1;
    }
    counted_pos = pos;
    return line;
  }
};

// What one search prints, fixed before the first byte of it is made.
struct GrepPlan {
  GrepOptions options;
  Matcher matcher;
  std::optional<wm_glob::Glob> globs;
};

// One thing printed: a line of a document, or (with -l and -c) the
// document's name.
struct Record {
  bool name_only = false;
  std::optional<uint64_t> count;  // with -c
  Line line;
  bool selected = false;
  bool context_break = false;  // "--" before it
  std::optional<uint64_t> number;
  size_t text_end = 0;  // where the line's text is cut, when it is past --max-columns
  bool cut = false;
  int part = 0;  // written so far: 0 nothing, 1 up to the text, 2 the text (up to `at`)
  size_t at = 0;
};

// The selected lines of the documents, and their context, printed the way
// a command-line search tool prints them; searched as the output is made.
// Made once within a budget (which stops it) to learn the output's size
// and the exit status, then again without one as the reply is read.
class Matches final : public Stdout {
 public:
  Matches(Files files, std::shared_ptr<const GrepPlan> plan)
      : files_(std::move(files)), plan_(std::move(plan)), doc_(files_->begin()) {}

  void fill(std::string& out, size_t want) override {
    const size_t start = out.size();
    while (out.size() - start < want) {
      if (!record_ && !next_record()) return;
      if (write(out, want - (out.size() - start))) record_.reset();
    }
  }
  bool done() const override { return doc_ == files_->end() && !record_; }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Matches>(*this); }

  // The first making of the output: within this budget.
  void limit_to(Budget* budget) { budget_ = budget; }
  // Whether a line was selected in any document so far.
  bool any() const { return any_; }

  // Goes through the rest of the output without making it; its size, once
  // past `past` at most (or when the budget is spent).
  size_t measure(size_t past) {
    size_t size = 0;
    if (record_) {  // the rest of the one begun
      std::string rest;
      write(rest, SIZE_MAX);
      size += rest.size();
      record_.reset();
    }
    while (size <= past && next_record()) {
      size += size_of(*record_);
      record_.reset();
    }
    return size;
  }

 private:
  enum class Stage { start, seek, after, before, selected, over };

  Budget& budget() { return budget_ != nullptr ? *budget_ : unlimited_; }

  // Finds the next record into record_; false once the documents are over
  // (or the budget spent).
  bool next_record() {
    const GrepOptions& o = plan_->options;
    while (doc_ != files_->end()) {
      if (stage_ == Stage::start) {
        if (budget().expired()) {
          doc_ = files_->end();
          return false;
        }
        if (plan_->globs) {
          const wm_glob::Match m = plan_->globs->matches_until(doc_->first, budget().deadline());
          if (m == wm_glob::Match::out_of_time) {
            budget().expire();
            doc_ = files_->end();
            return false;
          }
          if (m == wm_glob::Match::no) {
            ++doc_;
            continue;
          }
        }
        search_ = SearchState{plan_->matcher.buffer.has_value(), std::nullopt, false};
        numbers_ = LineCounter{};
        pos_ = printed_end_ = before_ = 0;
        printed_ = at_limit_ = false;
        selected_ = after_left_ = 0;
        next_.reset();
        stage_ = Stage::seek;
      }
      const bool found = o.files_with_matches ? name_if_selected() : o.count ? name_and_count() : next_line();
      if (found) return true;
      stage_ = Stage::start;
      ++doc_;
    }
    return false;
  }

  Searcher searcher() {
    return Searcher(plan_->matcher, plan_->options.invert, doc_->second, budget(), search_);
  }

  // -l: the document's name once, when it has a selected line.
  bool name_if_selected() {
    const GrepOptions& o = plan_->options;
    if (stage_ != Stage::seek) return false;
    stage_ = Stage::over;
    if (o.max_count && *o.max_count == 0) return false;
    if (!searcher().next_selected(0)) return false;
    any_ = true;
    record_.emplace().name_only = true;
    return true;
  }

  // -c: the document's name and how many lines it has selected, when any.
  bool name_and_count() {
    const GrepOptions& o = plan_->options;
    if (stage_ != Stage::seek) return false;
    stage_ = Stage::over;
    Searcher s = searcher();
    uint64_t count = 0;
    size_t pos = 0;
    while (!o.max_count || count < *o.max_count) {
      const auto l = s.next_selected(pos);
      if (!l) break;
      ++count;
      pos = l->end + 1;
    }
    if (count == 0) return false;
    any_ = true;
    Record& r = record_.emplace();
    r.name_only = true;
    r.count = count;
    return true;
  }

  // The next line to print of the document: a selected line, or one of
  // its context; false once the document is over.
  bool next_line() {
    const GrepOptions& o = plan_->options;
    const std::string_view doc = doc_->second;
    Searcher s = searcher();
    switch (stage_) {
      case Stage::seek:
        if (pos_ >= doc.size()) break;
        at_limit_ = o.max_count && selected_ >= *o.max_count;
        if (at_limit_ && after_left_ == 0) break;
        next_ = s.next_selected(pos_);
        if (budget().expired()) break;
        stage_ = Stage::after;
        [[fallthrough]];
      case Stage::after: {
        const size_t bound = next_ ? next_->start : doc.size();
        if (after_left_ > 0 && pos_ < bound) {
          const Line l = s.line_at(pos_);
          --after_left_;
          pos_ = l.end + 1;
          return print(l, false);
        }
        if (at_limit_ || !next_) break;
        before_ = next_->start;
        for (uint64_t k = 0; k < o.before_context && before_ > pos_; ++k) before_ = s.previous_line_start(before_, pos_);
        stage_ = Stage::before;
        [[fallthrough]];
      }
      case Stage::before:
        if (before_ < next_->start) {
          const Line l = s.line_at(before_);
          before_ = l.end + 1;
          return print(l, false);
        }
        stage_ = Stage::selected;
        [[fallthrough]];
      case Stage::selected: {
        const Line l = *next_;
        ++selected_;
        after_left_ = o.after_context;
        pos_ = l.end + 1;
        stage_ = Stage::seek;
        any_ = true;
        return print(l, true);
      }
      default:
        break;
    }
    stage_ = Stage::over;
    return false;
  }

  bool print(const Line& l, bool selected) {
    const GrepOptions& o = plan_->options;
    const std::string_view doc = doc_->second;
    const bool context = o.after_context > 0 || o.before_context > 0;
    Record& r = record_.emplace();  // made in its place: a record per line, copied none
    r.line = l;
    r.selected = selected;
    r.context_break = context && printed_ && printed_end_ < l.start;
    if (o.line_number || context) r.number = numbers_.at(doc, l.start);
    r.text_end = l.end;
    const uint64_t length = (l.end - l.start) + (l.end < doc.size() ? 1 : 0);
    if (o.max_columns && length > *o.max_columns) {
      r.text_end = l.start + grapheme_prefix(doc.substr(l.start, l.end - l.start), *o.max_columns);
      r.cut = true;
    }
    r.at = l.start;
    printed_ = true;
    printed_end_ = l.end + 1;
    return true;
  }

  void path(std::string& out) const {
    const bool color = plan_->options.color;
    if (color) out += kReset;
    out += doc_->first;
    if (color) out += kReset;
  }

  // What write() makes of a record, whole.
  size_t size_of(const Record& r) const {
    const bool color = plan_->options.color;
    const size_t path = doc_->first.size() + (color ? 2 * kReset.size() : 0);
    const auto digits = [](uint64_t n) {
      char buf[24];
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf);
    };
    if (r.name_only) return path + (r.count ? 1 + digits(*r.count) : 0) + 1;
    return (r.context_break ? 3 : 0) + path + 1 + (r.number ? (color ? 2 * kReset.size() : 0) + digits(*r.number) + 1 : 0) +
           (r.text_end - r.line.start) + (r.cut ? kOmitted.size() : 0) + 1;
  }

  // Writes on with the record, its text at most `room` bytes more; true
  // once all of it is written.
  bool write(std::string& out, size_t room) {
    Record& r = *record_;
    const bool color = plan_->options.color;
    if (r.name_only) {
      path(out);
      if (r.count) {
        out += ':';
        append_number(out, *r.count);
      }
      out += '\n';
      return true;
    }
    if (r.part == 0) {
      const char sep = r.selected ? ':' : '-';
      if (r.context_break) out += "--\n";
      path(out);
      out += sep;
      if (r.number) {
        if (color) out += kReset;
        append_number(out, *r.number);
        if (color) out += kReset;
        out += sep;
      }
      r.part = 1;
    }
    const size_t n = std::min(room, r.text_end - r.at);
    out.append(doc_->second, r.at, n);
    r.at += n;
    if (r.at < r.text_end) return false;
    if (r.cut) out += kOmitted;
    out += '\n';
    return true;
  }

  Files files_;
  std::shared_ptr<const GrepPlan> plan_;
  Budget* budget_ = nullptr;
  Budget unlimited_ = Budget::unlimited();
  bool any_ = false;
  WorkloadFiles::const_iterator doc_;  // the document being searched
  Stage stage_ = Stage::start;
  // Where the search of the document stands.
  SearchState search_;
  LineCounter numbers_;
  size_t pos_ = 0;          // the first line not yet looked at
  size_t printed_end_ = 0;  // just after the last printed line
  size_t before_ = 0;       // the next line of context before the selected one
  bool printed_ = false;
  bool at_limit_ = false;
  uint64_t selected_ = 0;
  uint64_t after_left_ = 0;
  std::optional<Line> next_;  // the next selected line
  std::optional<Record> record_;  // being written
};

// Output up to this size is kept as made within the budget; of a larger one
// only the size is counted, and it is searched again as it is read, not
// held.
constexpr size_t kKeptBytes = 64 << 10;

}  // namespace

Result<Output> grep(const Files& files, const GrepOptions& options, const GrepLimits& limits) {
  auto matcher = build_matcher(options);
  if (!matcher.ok()) return std::move(matcher).error();
  std::optional<wm_glob::Glob> globs;
  if (!options.globs.empty()) {
    auto set = wm_glob::Glob::compile_any(options.globs);
    if (!set.ok()) return std::move(set).error();
    globs = std::move(set).value();
  }
  auto plan = std::make_shared<const GrepPlan>(GrepPlan{options, std::move(matcher).value(), std::move(globs)});
  const Matches fresh(files, plan);
  // The search, within its budget: the output itself while it is small,
  // then only its size.
  Matches search = fresh;
  Budget budget(limits.budget);
  search.limit_to(&budget);
  std::string kept;
  while (!search.done() && kept.size() <= kKeptBytes) search.fill(kept, kPieceBytes);
  size_t size = kept.size();
  if (!search.done()) {
    size += search.measure(limits.reply_cap);
    kept.clear();
  }
  if (size > limits.reply_cap) {
    return reply_too_large(limits.reply_cap, "narrow the search with -g, --max-count or --files-with-matches");
  }
  if (budget.expired()) {
    return Error("search stopped after " + std::to_string(limits.budget.count()) +
                 " ms: the pattern is too costly for these documents; simplify it or narrow the files with -g");
  }
  Output result;
  result.exit = search.any() ? 0 : 1;
  result.out = size <= kKeptBytes ? text_stdout(std::move(kept)) : fresh.copy();
  return result;
}

}  // namespace wm_commands
