#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.hpp"

#include <pcre2.h>
#include <pthread.h>
#include <utf8proc.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace regex {

using support::Error;
using support::Result;

namespace {

constexpr std::string_view kWord = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
constexpr std::string_view kSpace =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr size_t kMaxGroups = 64;

// The character at `at` of text: where it ends, and its code (U+FFFD for a
// byte that does not start one).
std::pair<size_t, uint32_t> character_at(std::string_view text, size_t at) {
  utf8proc_int32_t code = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                  static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (n <= 0) return {at + 1, 0xFFFDu};
  return {at + static_cast<size_t>(n), static_cast<uint32_t>(code)};
}

// One piece of a pattern's syntax. A piece never takes in a "\" or "["
// (nor, in a class, a "]") that starts a piece of its own, except between
// the braces of \p{..}, \P{..} and \x{..}: pieces cut where the rewrite
// for PCRE2 has always cut.
struct Token {
  enum class Kind {
    literal,       // a character that stands for itself, perhaps escaped ("a", "\.", "\é")
    escape,        // "\" and a letter or digit, with an argument if any: \w, \b, \A, \1, \x41, \p{Lu}, \k<n>
    quoted,        // \Q...\E: all of its text stands for itself
    class_open,    // "[" or "[^"
    class_member,  // a character in a class
    class_range,   // "-" in a class
    posix_class,   // "[:alpha:]" in a class
    class_close,   // "]"
    group_open,    // "(" and its header: "(?:", "(?i)", "(?<name>", "(?=", "(*VERB)"
    group_close,   // ")"
    repeat,        // "*", "+", "?", "{2,3}"
    meta,          // ".", "^", "$", "|"
    unterminated,  // \p{, \P{ or \x{ without its "}"
  };
  Kind kind;
  std::string_view text;
  bool in_class = false;
  uint32_t code = 0;  // a literal or class member: the character (U+FFFD for a byte that is not UTF-8)
};

// How \Q...\E is read: as quoted text, or as the escapes \Q and \E with
// ordinary syntax between them.
enum class Quotes { quoted_text, plain_escapes };

// Reads a pattern token by token, the one reading of the syntax behind
// both translate() and pattern_traits().
class Scanner {
 public:
  Scanner(std::string_view pattern, Quotes quotes) : p_(pattern), quotes_(quotes) {}

  std::optional<Token> next() {
    if (i_ >= p_.size()) return std::nullopt;
    const bool in_class = in_class_;
    Token t = p_[i_] == '\\' && i_ + 1 < p_.size() ? escape() : in_class ? class_piece() : piece();
    t.in_class = in_class;
    return t;
  }

 private:
  static bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  static bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
  static bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }

  Token take(Token::Kind kind, size_t end) {
    Token t{kind, p_.substr(i_, end - i_)};
    i_ = end;
    return t;
  }

  Token character_token(Token::Kind kind, size_t at) {
    const auto [end, code] = character_at(p_, at);
    Token t = take(kind, end);
    t.code = code;
    return t;
  }

  // Whether [from, to) holds none of `starts`: characters that would start
  // a piece of their own there.
  bool holds_none(size_t from, size_t to, std::string_view starts) const {
    return p_.substr(from, to - from).find_first_of(starts) == std::string_view::npos;
  }
  // In a class or out of one.
  static constexpr std::string_view kStarts = "\\[]";
  // Out of a class, where "]" stands for itself.
  static constexpr std::string_view kStartsOutOfClass = "\\[";

  Token escape() {
    const size_t at = i_ + 2;  // just after the escaped character
    const char e = p_[i_ + 1];
    if (e == 'Q' && quotes_ == Quotes::quoted_text) {
      const size_t end = p_.find("\\E", at);
      return take(Token::Kind::quoted, end == std::string_view::npos ? p_.size() : end + 2);
    }
    if (!is_ascii_alnum(e)) return character_token(Token::Kind::literal, i_ + 1);
    const char open = at < p_.size() ? p_[at] : '\0';
    if ((e == 'p' || e == 'P' || e == 'x') && open == '{') {
      const size_t close = p_.find('}', at);
      if (close == std::string_view::npos) return take(Token::Kind::unterminated, p_.size());
      return take(Token::Kind::escape, close + 1);
    }
    // A braced or angled argument: \k<name>, \g{1}, \o{101}, \N{U+41}.
    if (std::string_view("gkoN").find(e) != std::string_view::npos && (open == '{' || open == '<')) {
      const size_t close = p_.find(open == '{' ? '}' : '>', at);
      if (close != std::string_view::npos && holds_none(at, close, kStarts))
        return take(Token::Kind::escape, close + 1);
    }
    size_t end = at;
    if (e == 'x') {
      while (end < p_.size() && is_hex(p_[end])) ++end;
    } else if ((e == 'p' || e == 'P') && end < p_.size() && holds_none(end, end + 1, kStarts)) {
      ++end;  // a one-letter property: \pL
    }
    return take(Token::Kind::escape, end);
  }

  Token class_piece() {
    const char c = p_[i_];
    if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
      const size_t close = p_.find(":]", i_ + 2);
      if (close != std::string_view::npos) return take(Token::Kind::posix_class, close + 2);
    }
    if (c == ']' && i_ > class_start_) {
      in_class_ = false;
      return take(Token::Kind::class_close, i_ + 1);
    }
    if (c == '-') return take(Token::Kind::class_range, i_ + 1);
    return character_token(Token::Kind::class_member, i_);
  }

  Token piece() {
    const char c = p_[i_];
    switch (c) {
      case '[': {
        in_class_ = true;
        class_start_ = i_ + 1 < p_.size() && p_[i_ + 1] == '^' ? i_ + 2 : i_ + 1;
        return take(Token::Kind::class_open, class_start_);
      }
      case '(':
        return take(Token::Kind::group_open, group_header_end());
      case '{': {
        size_t j = i_ + 1;
        while (j < p_.size() && ((p_[j] >= '0' && p_[j] <= '9') || p_[j] == ',' || p_[j] == ' ')) ++j;
        if (j < p_.size() && p_[j] == '}' && j > i_ + 1) return take(Token::Kind::repeat, j + 1);
        return character_token(Token::Kind::literal, i_);
      }
      case ')':
        return take(Token::Kind::group_close, i_ + 1);
      case '*': case '+': case '?':
        return take(Token::Kind::repeat, i_ + 1);
      case '.': case '^': case '$': case '|':
        return take(Token::Kind::meta, i_ + 1);
      default:
        return character_token(Token::Kind::literal, i_);
    }
  }

  // Where the header of the group opened at i_ ends: after "(*VERB)", the
  // "(?" of a look-around, a name or options, or the "(" alone.
  size_t group_header_end() const {
    size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '*') {
      const size_t close = p_.find(')', j);
      return close != std::string_view::npos && holds_none(j, close, kStartsOutOfClass) ? close + 1 : j + 1;
    }
    if (j >= p_.size() || p_[j] != '?') return j;
    ++j;
    if (j < p_.size() && (p_[j] == '<' || p_[j] == 'P' || p_[j] == '\'')) {
      if (j + 1 < p_.size() && (p_[j + 1] == '=' || p_[j + 1] == '!')) return j + 2;
      const size_t close = p_.find_first_of(">'", j + 1);
      const size_t end = close == std::string_view::npos ? p_.size() : close + 1;
      return holds_none(j, end, kStartsOutOfClass) ? end : j;
    }
    while (j < p_.size() && (is_alpha(p_[j]) || p_[j] == '-' || p_[j] == '^')) ++j;
    if (j < p_.size() && std::string_view(":)=!>").find(p_[j]) != std::string_view::npos) ++j;
    return j;
  }

  std::string_view p_;
  Quotes quotes_;
  size_t i_ = 0;
  bool in_class_ = false;
  size_t class_start_ = 0;  // just after "[" or "[^"
};

// Rewrites the Unicode-aware shorthand classes into explicit properties.
// \Q...\E is read as ordinary syntax here, as it always has been: an
// escape between them is rewritten too.
Result<std::string> translate(std::string_view p) {
  const std::string word_class = "[" + std::string(kWord) + "]";
  const std::string not_word_class = "[^" + std::string(kWord) + "]";
  const std::string space_class = "[" + std::string(kSpace) + "]";
  const std::string not_space_class = "[^" + std::string(kSpace) + "]";
  const std::string boundary = "(?:(?<=" + word_class + ")(?!" + word_class + ")|(?<!" + word_class + ")(?=" +
                               word_class + "))";
  const std::string not_boundary = "(?:(?<=" + word_class + ")(?=" + word_class + ")|(?<!" + word_class + ")(?!" +
                                   word_class + "))";
  std::string out;
  out.reserve(p.size() * 2);
  Scanner scanner(p, Quotes::plain_escapes);
  while (const auto t = scanner.next()) {
    if (t->kind == Token::Kind::unterminated) return Error("unterminated escape");
    if (t->kind != Token::Kind::escape || t->text.size() != 2) {
      out += t->text;
      continue;
    }
    switch (t->text[1]) {
      case 'w': out += t->in_class ? std::string(kWord) : word_class; break;
      case 'd': out += "\\p{Nd}"; break;
      case 'D': out += "\\P{Nd}"; break;
      case 's': out += t->in_class ? std::string(kSpace) : space_class; break;
      case 'W':
        if (t->in_class) return Error("\\W inside a character class is not supported");
        out += not_word_class;
        break;
      case 'S':
        // Inside a class the negation needs a single item: the property
        // White_Space is the same set as kSpace.
        out += t->in_class ? "\\P{White_Space}" : not_space_class;
        break;
      case 'b': out += t->in_class ? "\\x08" : boundary; break;
      case 'B':
        if (t->in_class) return Error("\\B inside a character class is not supported");
        out += not_boundary;
        break;
      default: out += t->text;
    }
  }
  return out;
}

// Whether a group whose header (Token::Kind::group_open) is `header`
// matches in a whole text as in one line alone: a plain, non-capturing or
// named group, or options other than m. Look-arounds, atomic groups, verbs,
// references and the rest are not known to.
bool group_is_line_local(std::string_view header) {
  if (header == "(") return true;
  if (!header.starts_with("(?")) return false;
  const std::string_view rest = header.substr(2);
  if (rest.starts_with(":") || rest.starts_with("P<") ||
      (rest.starts_with("<") && !rest.starts_with("<=") && !rest.starts_with("<!"))) {
    return true;
  }
  size_t k = 0;
  while (k < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[k])) != 0 || rest[k] == '-')) {
    if (rest[k] == 'm') return false;
    ++k;
  }
  return k > 0 && k < rest.size() && (rest[k] == ')' || rest[k] == ':');
}

bool is_upper(uint32_t code) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT;
}

struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;  // made for the thread's first compiled search
  ThreadState() {
    data = pcre2_match_data_create(kMaxGroups, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (data == nullptr || context == nullptr) {
      pcre2_match_data_free(data);
      pcre2_match_context_free(context);
      throw std::bad_alloc();  // made again at the thread's next search
    }
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
  }
  void need_jit_stack() {
    if (jit_stack != nullptr) return;
    jit_stack = pcre2_jit_stack_create(32 * 1024, 2 * 1024 * 1024, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

// Each thread's state is freed as the thread ends through a thread-specific
// key, not by a thread_local's destructor: registering such a destructor
// takes memory, and the C library ends the whole process when it cannot.
pthread_key_t state_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (::pthread_key_create(&made, [](void* state) { delete static_cast<ThreadState*>(state); }) != 0) {
      throw std::bad_alloc();  // made again at the next search
    }
    return made;
  }();
  return key;
}

ThreadState& thread_state() {
  thread_local ThreadState* state = nullptr;
  if (state != nullptr) return *state;
  const pthread_key_t key = state_key();
  auto made = std::make_unique<ThreadState>();
  if (::pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
  state = made.release();
  return *state;
}

}  // namespace

// A pattern is searched by PCRE2's interpreter until its searches have taken
// about as long as compiling it to machine code would (tens of
// microseconds, more than a short process like a hook may spend searching
// with it), or at once for a long subject; from then on a compiled copy
// serves every thread. Both find the same matches.
struct Regex::Code {
  static constexpr std::chrono::nanoseconds kCompileAfter = std::chrono::microseconds(50);
  static constexpr size_t kLongSubject = 16 * 1024;

  pcre2_code* code = nullptr;  // interpreted, never changed once made
  uint32_t groups = 0;
  // The text the pattern stands for when it is plain text matched case for
  // case: found by a substring search, where PCRE2 would find it.
  std::optional<std::string> literal;
  mutable std::atomic<pcre2_code*> compiled{nullptr};
  mutable std::atomic<int64_t> interpreted_ns{0};
  mutable std::once_flag compiling;

  ~Code() {
    pcre2_code_free(compiled.load());
    pcre2_code_free(code);
  }

  // The code to search a subject of this size with.
  const pcre2_code* for_search(size_t subject_size) const {
    if (const pcre2_code* c = compiled.load(std::memory_order_acquire)) return c;
    if (subject_size < kLongSubject && interpreted_ns.load(std::memory_order_relaxed) < kCompileAfter.count()) {
      return code;
    }
    std::call_once(compiling, [this] {
      pcre2_code* copy = pcre2_code_copy(code);
      if (copy == nullptr) return;
      // Without JIT support the interpreted code goes on serving.
      if (pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(copy);
        return;
      }
      compiled.store(copy, std::memory_order_release);
    });
    const pcre2_code* c = compiled.load(std::memory_order_acquire);
    return c != nullptr ? c : code;
  }

  void interpreted_for(std::chrono::nanoseconds spent) const {
    interpreted_ns.fetch_add(spent.count(), std::memory_order_relaxed);
  }
};

namespace {

// The text a pattern matches when it is printable ASCII with no syntax (a
// punctuation character escaped by a backslash stands for itself) and is
// matched case for case; nullopt otherwise.
std::optional<std::string> plain_literal(std::string_view pattern, const CompileOptions& options) {
  if (options.case_insensitive || pattern.empty()) return std::nullopt;
  constexpr std::string_view kSyntax = "\\^$.|?*+()[]{}";
  const auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c == '\\') {
      if (++i == pattern.size()) return std::nullopt;
      c = pattern[i];
      if (c <= 0x20 || c > 0x7E || alphanumeric(c)) return std::nullopt;
    } else if (kSyntax.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    text += c;
  }
  return text;
}

// Where text is in subject from start. A short text is looked for where
// its first byte is (at most its length in compares a byte: linear still);
// memmem, which prepares each search, takes longer ones.
std::optional<Span> find_literal(const std::string& text, std::string_view subject, size_t start) {
  constexpr size_t kShortText = 32;
  const char* const begin = subject.data();
  const char* const end = begin + subject.size();
  const char* at = nullptr;
  if (text.size() <= kShortText) {
    for (const char* p = begin + start; end - p >= static_cast<ptrdiff_t>(text.size()); ++p) {
      p = static_cast<const char*>(std::memchr(p, text[0], static_cast<size_t>(end - p) - text.size() + 1));
      if (p == nullptr) break;
      if (std::memcmp(p + 1, text.data() + 1, text.size() - 1) == 0) {
        at = p;
        break;
      }
    }
  } else {
    at = static_cast<const char*>(::memmem(begin + start, subject.size() - start, text.data(), text.size()));
  }
  if (at == nullptr) return std::nullopt;
  const size_t from = static_cast<size_t>(at - begin);
  return Span{from, from + text.size()};
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) { return compile(pattern, CompileOptions{}); }

Result<Regex> Regex::compile(std::string_view pattern, const CompileOptions& compile_options) {
  auto translated = translate(pattern);
  if (!translated) return std::move(translated).error();
  int err = 0;
  PCRE2_SIZE offset = 0;
  // ALT_CIRCUMFLEX: a multi-line "^" also matches after a final "\n".
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX | PCRE2_MATCH_INVALID_UTF;
  if (compile_options.case_insensitive) options |= PCRE2_CASELESS;
  if (compile_options.multi_line) options |= PCRE2_MULTILINE;
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx == nullptr) throw std::bad_alloc();
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cctx, PCRE2_BSR_ANYCRLF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(), options, &err,
                                   &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr && err == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();  // not the pattern's fault
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return Error("regex parse error: " + std::string(reinterpret_cast<const char*>(buf)));
  }
  auto c = std::make_shared<Code>();
  c->code = code;
  c->literal = plain_literal(pattern, compile_options);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c->groups);
  return Regex(std::move(c));
}

Regex Regex::fixed(std::string_view pattern, std::string_view what) {
  auto r = compile(pattern);
  if (!r) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), r.error().chain().c_str());
    std::abort();
  }
  return std::move(r).value();
}

size_t Regex::group_count() const { return code_->groups; }

namespace {

// Runs one search; returns the number of valid pairs or 0 for no match
// (including a search that hit a limit, which sets *hit_limit when given).
int run_match(const Regex::Code& of, std::string_view subject, size_t start, uint32_t options,
              bool* hit_limit = nullptr) {
  ThreadState& ts = thread_state();
  const pcre2_code* code = of.for_search(subject.size());
  const bool interpreted = code == of.code;
  if (!interpreted) ts.need_jit_stack();
  const auto began = interpreted ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                             ts.data, ts.context);
  if (interpreted) of.interpreted_for(std::chrono::steady_clock::now() - began);
  if (rc < 0) {  // no match, limits, bad offsets: all "no match"
    if (hit_limit != nullptr) {
      *hit_limit = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
                   rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
    }
    return 0;
  }
  return rc == 0 ? static_cast<int>(kMaxGroups) : rc;
}

size_t next_char(std::string_view s, size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::optional<Span> Regex::find(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  if (code_->literal) return find_literal(*code_->literal, subject, start);
  if (run_match(*code_, subject, start, 0) == 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_state().data);
  return Span{ov[0], ov[1]};
}

Outcome Regex::search(std::string_view subject, size_t start, Span* span) const {
  if (start > subject.size()) return Outcome::no_match;
  if (code_->literal) {
    const auto found = find_literal(*code_->literal, subject, start);
    if (!found) return Outcome::no_match;
    *span = *found;
    return Outcome::match;
  }
  bool hit_limit = false;
  if (run_match(*code_, subject, start, 0, &hit_limit) == 0) return hit_limit ? Outcome::limit : Outcome::no_match;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_state().data);
  *span = Span{ov[0], ov[1]};
  return Outcome::match;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Captures> Regex::captures(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  const int n = run_match(*code_, subject, start, 0);
  if (n == 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_state().data);
  std::vector<std::optional<Span>> groups(code_->groups + 1);
  for (size_t i = 0; i < groups.size() && i < static_cast<size_t>(n) && i < kMaxGroups; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) groups[i] = Span{ov[2 * i], ov[2 * i + 1]};
  }
  return Captures(subject, std::move(groups));
}

std::vector<Captures> Regex::captures_all(std::string_view subject) const {
  std::vector<Captures> out;
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= subject.size()) {
    auto c = captures(subject, pos);
    if (!c) break;
    const Span s = c->span();
    if (s.size() == 0 && last_end && s.start == *last_end) {
      pos = next_char(subject, s.start);
      continue;
    }
    out.push_back(std::move(*c));
    last_end = s.end;
    pos = s.end;
  }
  return out;
}

std::vector<Span> Regex::find_all(std::string_view subject) const {
  std::vector<Span> out;
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    if (m->size() == 0 && last_end && m->start == *last_end) {
      pos = next_char(subject, m->start);
      continue;
    }
    out.push_back(*m);
    last_end = m->end;
    pos = m->end;
  }
  return out;
}

PatternTraits pattern_traits(std::string_view pattern) {
  PatternTraits traits;
  const auto literal = [&](uint32_t code) {
    traits.has_literal = true;
    traits.has_upper_literal = traits.has_upper_literal || is_upper(code);
  };
  Scanner scanner(pattern, Quotes::quoted_text);
  while (const auto t = scanner.next()) {
    switch (t->kind) {
      case Token::Kind::literal:
      case Token::Kind::class_member:
        literal(t->code);
        break;
      case Token::Kind::quoted: {
        std::string_view text = t->text.substr(2);
        if (text.ends_with("\\E")) text.remove_suffix(2);
        for (size_t i = 0; i < text.size();) {
          const auto [end, code] = character_at(text, i);
          literal(code);
          i = end;
        }
        break;
      }
      case Token::Kind::escape: {
        const char e = t->text[1];
        // A character given by its code is a literal; its case is not looked at.
        if (std::string_view("xntrfea0").find(e) != std::string_view::npos) traits.has_literal = true;
        // Subject anchors, and \K, which can move a match's start into a
        // later line than the one it began in.
        if (std::string_view("AzZGK").find(e) != std::string_view::npos) traits.depends_on_context = true;
        break;
      }
      case Token::Kind::group_open:
        if (!group_is_line_local(t->text)) traits.depends_on_context = true;
        break;
      default:
        break;
    }
  }
  return traits;
}

std::string escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace regex
