#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.hpp"

#include <pcre2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

// Rewrites the Unicode-aware shorthand classes into explicit properties.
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
  bool in_class = false;
  size_t class_start = 0;  // index in p just after '[' or '[^'
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      ++i;
      switch (e) {
        case 'w': out += in_class ? std::string(kWord) : word_class; continue;
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 's': out += in_class ? std::string(kSpace) : space_class; continue;
        case 'W':
          if (in_class) return Error("\\W inside a character class is not supported");
          out += not_word_class;
          continue;
        case 'S':
          // Inside a class the negation needs a single item: the property
          // White_Space is the same set as kSpace.
          out += in_class ? "\\P{White_Space}" : not_space_class;
          continue;
        case 'b':
          out += in_class ? "\\x08" : boundary;
          continue;
        case 'B':
          if (in_class) return Error("\\B inside a character class is not supported");
          out += not_boundary;
          continue;
        default:
          out += '\\';
          out += e;
          // Copy a braced argument (\p{..}, \x{..}) whole.
          if ((e == 'p' || e == 'P' || e == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
            const size_t close = p.find('}', i + 1);
            if (close == std::string_view::npos) return Error("unterminated escape");
            out.append(p.substr(i + 1, close - i));
            i = close;
          }
          continue;
      }
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 1;
          continue;
        }
      }
      if (c == ']' && i > class_start) in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') {
        out += '^';
        ++j;
      }
      class_start = j;
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;  // made for the thread's first compiled search
  ThreadState() {
    data = pcre2_match_data_create(kMaxGroups, nullptr);
    context = pcre2_match_context_create(nullptr);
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

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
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
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cctx, PCRE2_BSR_ANYCRLF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(), options, &err,
                                   &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return Error("regex parse error: " + std::string(reinterpret_cast<const char*>(buf)));
  }
  auto c = std::make_shared<Code>();
  c->code = code;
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
  if (run_match(*code_, subject, start, 0) == 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_state().data);
  return Span{ov[0], ov[1]};
}

Outcome Regex::search(std::string_view subject, size_t start, Span* span) const {
  if (start > subject.size()) return Outcome::no_match;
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

std::string escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace regex
