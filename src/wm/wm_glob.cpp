#include "wm/wm_glob.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "support/text.hpp"

namespace wm_glob {

using support::Error;
using support::Result;

namespace {

// The length of the UTF-8 sequence that starts with this byte (1 for a
// stray continuation or invalid byte, which then stands for itself).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// One character of the glob: its bytes and code point (the byte itself for
// anything that is not valid UTF-8).
struct Char {
  std::string_view bytes;
  char32_t code = 0;
};

Char char_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = sequence_length(lead);
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  }
  char32_t code = lead;
  if (n > 1) {
    code = lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {s.substr(i, n), code};
}

// The classes of characters that fold together, built once from utf8proc's
// case data. utf8proc keeps Unicode's full case folding (statuses C and F of
// CaseFolding.txt), not the simple one (C and S): characters are grouped by
// equal full folding, which gives the classes of simple folding (Unicode
// 15.0 closed the last gaps, the simple foldings of U+1FD3, U+1FE3 and
// U+FB05). So "İ", whose full folding is "i" and a combining dot, and "ı",
// whose only folding is the Turkic one, stay apart from "i" and "I".
class CaseClasses {
 public:
  static const CaseClasses& get() {
    static const CaseClasses classes;
    return classes;
  }
  CaseClasses(const CaseClasses&) = delete;  // its spans point into itself
  CaseClasses& operator=(const CaseClasses&) = delete;

  std::span<const char32_t> partners(char32_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    return search(c);
  }

 private:
  struct Entry {
    char32_t code = 0;
    uint32_t first = 0;  // of its class in members_
    uint32_t count = 0;
  };

  std::span<const char32_t> search(char32_t c) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), c,
                                     [](const Entry& e, char32_t code) { return e.code < code; });
    if (at == entries_.end() || at->code != c) return {};
    return std::span<const char32_t>(members_).subspan(at->first, at->count);
  }

  CaseClasses() {
    // (full folding, character) for every character that folds, and for
    // every one-character folding itself.
    std::vector<std::pair<std::u32string, char32_t>> folded;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->casefold_seqindex == UINT16_MAX) continue;
      utf8proc_int32_t buf[8];
      int boundclass = 0;
      const utf8proc_ssize_t n =
          utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, UTF8PROC_CASEFOLD, &boundclass);
      if (n < 1 || n > 8) continue;
      std::u32string fold(buf, buf + n);
      if (n == 1) folded.emplace_back(fold, fold[0]);
      folded.emplace_back(std::move(fold), c);
    }
    std::sort(folded.begin(), folded.end());
    folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
    for (size_t i = 0; i < folded.size();) {
      size_t end = i + 1;
      while (end < folded.size() && folded[end].first == folded[i].first) ++end;
      if (end - i > 1) {
        const auto first = static_cast<uint32_t>(members_.size());
        for (size_t k = i; k < end; ++k) members_.push_back(folded[k].second);
        for (size_t k = i; k < end; ++k) entries_.push_back({folded[k].second, first, static_cast<uint32_t>(end - i)});
      }
      i = end;
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
    for (char32_t c = 0; c < ascii_.size(); ++c) ascii_[c] = search(c);  // most names are ASCII
  }

  std::vector<Entry> entries_;     // by code point
  std::vector<char32_t> members_;  // the classes one after another, each in code point order
  std::array<std::span<const char32_t>, 128> ascii_;
};

// One representative of the characters that fold together (the first of
// them), for comparing literals.
char32_t fold(char32_t c) {
  const std::span<const char32_t> partners = case_partners(c);
  return partners.empty() ? c : partners.front();
}

enum class Op : uint8_t { fail, literal, any, cls, star, split, jump, match };

// One state of the glob. literal: `code`; cls: class `x`, negated when `y`
// is 1; star: any character, staying here, or on to the next state; split:
// on to both `x` and `y`; jump: on to `x`.
struct Inst {
  Op op = Op::fail;
  char32_t code = 0;
  uint32_t x = 0;
  uint32_t y = 0;
};

struct Range {
  char32_t lo = 0;
  char32_t hi = 0;
};

constexpr uint32_t kFail = 0;   // the state every program starts with: leads nowhere
constexpr uint32_t kStart = 1;  // where matching starts
constexpr uint32_t kWorkPerClockLook = 4096;

}  // namespace

struct Glob::Program {
  std::vector<Inst> insts{Inst{}};  // kFail
  std::vector<std::vector<Range>> classes;
  bool case_insensitive = false;

  uint32_t size() const { return static_cast<uint32_t>(insts.size()); }
  uint32_t emit(Op op, char32_t code = 0) {
    insts.push_back({op, code, 0, 0});
    return size() - 1;
  }
};

namespace {

// An alternation being compiled: the split before its last alternative and
// the jumps from the ends of the others to its end.
struct Group {
  uint32_t split = 0;
  std::vector<uint32_t> ends;
};

void open_group(Glob::Program& p, std::vector<Group>& open) {
  const uint32_t split = p.emit(Op::split);
  p.insts[split].x = p.size();
  open.push_back({split, {}});
}

void next_alternative(Glob::Program& p, Group& g) {
  g.ends.push_back(p.emit(Op::jump));
  p.insts[g.split].y = p.size();
  g.split = p.emit(Op::split);
  p.insts[g.split].x = p.size();
}

void close_group(Glob::Program& p, const Group& g) {
  p.insts[g.split].y = kFail;
  for (const uint32_t end : g.ends) p.insts[end].x = p.size();
}

// Appends the states of one glob to the program.
class Compiler {
 public:
  Compiler(std::string_view glob, Glob::Program& p) : g_(glob), p_(p) {}

  support::Status run() {
    std::vector<Group> open;  // "{" groups, innermost last
    while (i_ < g_.size()) {
      const char c = g_[i_];
      if (c == '\\') {
        if (i_ + 1 >= g_.size()) return fail("dangling '\\'");
        const Char lit = char_at(g_, i_ + 1);
        literal(lit.code);
        i_ += 1 + lit.bytes.size();
      } else if (c == '*') {
        star();
      } else if (c == '?') {
        p_.emit(Op::any);
        ++i_;
      } else if (c == '[') {
        if (auto s = cls(); !s) return s;
      } else if (c == '{') {
        open_group(p_, open);
        ++i_;
      } else if (c == '}' && !open.empty()) {
        close_group(p_, open.back());
        open.pop_back();
        ++i_;
      } else if (c == '}') {
        return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
      } else if (c == ',' && !open.empty()) {
        next_alternative(p_, open.back());
        ++i_;
      } else {
        const Char lit = char_at(g_, i_);
        literal(lit.code);
        i_ += lit.bytes.size();
      }
    }
    if (!open.empty()) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return {};
  }

 private:
  Error fail(const std::string& reason) const { return Error("error parsing glob '" + std::string(g_) + "': " + reason); }

  void literal(char32_t code) { p_.emit(Op::literal, p_.case_insensitive ? fold(code) : code); }

  // "*" is any run; "**/" at the start or after a "/" also matches nothing,
  // so "**/x" matches "x" itself as well as "a/x".
  void star() {
    size_t n = 0;
    while (i_ + n < g_.size() && g_[i_ + n] == '*') ++n;
    const bool component_start = i_ == 0 || g_[i_ - 1] == '/';
    i_ += n;
    if (n == 2 && component_start && i_ < g_.size() && g_[i_] == '/') {
      const uint32_t split = p_.emit(Op::split);
      p_.insts[split].x = p_.emit(Op::star);
      literal('/');
      p_.insts[split].y = p_.size();
      ++i_;
      return;
    }
    p_.emit(Op::star);
  }

  support::Status cls() {
    const size_t open = i_;
    ++i_;
    std::vector<Range> ranges;
    bool negated = false;
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    bool first = true;
    while (true) {
      if (i_ >= g_.size()) {
        i_ = open;
        return fail("unclosed character class; missing ']'");
      }
      if (g_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const Char lo = char_at(g_, i_);
      i_ += lo.bytes.size();
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        const Char hi = char_at(g_, i_ + 1);
        if (hi.code < lo.code) {
          return fail("invalid range; '" + std::string(lo.bytes) + "' > '" + std::string(hi.bytes) + "'");
        }
        i_ += 1 + hi.bytes.size();
        ranges.push_back({lo.code, hi.code});
        continue;
      }
      ranges.push_back({lo.code, lo.code});
    }
    const uint32_t at = p_.emit(Op::cls);
    p_.insts[at].x = static_cast<uint32_t>(p_.classes.size());
    p_.insts[at].y = negated ? 1 : 0;
    p_.classes.push_back(std::move(ranges));
    return {};
  }

  std::string_view g_;
  Glob::Program& p_;
  size_t i_ = 0;
};

bool in_ranges(const std::vector<Range>& ranges, char32_t c) {
  for (const Range& r : ranges) {
    if (r.lo <= c && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

// The sets of states one match moves between, and the marks that keep a
// state from entering a set twice.
struct Glob::Scratch {
  std::vector<uint32_t> current;
  std::vector<uint32_t> next;
  std::vector<uint32_t> stack;
  std::vector<uint32_t> mark;
  uint32_t generation = 0;
  uint64_t work = 0;

  void new_generation(size_t states) {
    if (mark.size() != states) mark.assign(states, 0);
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
  }

  // Adds `from` and every state reachable from it without reading a
  // character; only the states that read one (and the final one) enter the set.
  void add(const Program& p, std::vector<uint32_t>& set, uint32_t from) {
    stack.push_back(from);
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      ++work;
      if (mark[i] == generation) continue;
      mark[i] = generation;
      const Inst& in = p.insts[i];
      switch (in.op) {
        case Op::fail:
          break;
        case Op::split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::jump:
          stack.push_back(in.x);
          break;
        case Op::star:
          set.push_back(i);
          stack.push_back(i + 1);
          break;
        default:
          set.push_back(i);
      }
    }
  }
};

std::span<const char32_t> case_partners(char32_t c) { return CaseClasses::get().partners(c); }

Glob::Glob(std::shared_ptr<const Program> program)
    : program_(std::move(program)), scratch_(std::make_unique<Scratch>()) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

Result<Glob> Glob::compile(std::string_view glob, bool case_insensitive) {
  auto p = std::make_shared<Program>();
  p->case_insensitive = case_insensitive;
  if (auto s = Compiler(glob, *p).run(); !s) return std::move(s).error();
  p->emit(Op::match);
  return Glob(std::move(p));
}

Result<Glob> Glob::compile_any(const std::vector<std::string>& globs) {
  auto p = std::make_shared<Program>();
  std::vector<Group> all;
  open_group(*p, all);
  for (size_t i = 0; i < globs.size(); ++i) {
    if (i > 0) next_alternative(*p, all.back());
    if (auto s = Compiler(globs[i], *p).run(); !s) return std::move(s).error();
  }
  close_group(*p, all.back());
  p->emit(Op::match);
  return Glob(std::move(p));
}

bool Glob::matches(std::string_view text) const { return run(text, nullptr) == Match::yes; }

Match Glob::matches_until(std::string_view text, std::chrono::steady_clock::time_point deadline) const {
  return run(text, &deadline);
}

Match Glob::run(std::string_view text, const std::chrono::steady_clock::time_point* deadline) const {
  const Program& p = *program_;
  Scratch& s = *scratch_;
  s.current.clear();
  s.work = 0;
  s.new_generation(p.insts.size());
  s.add(p, s.current, kStart);
  size_t pos = 0;
  while (pos < text.size()) {
    if (s.current.empty()) return Match::no;
    const char32_t c = text::next_code_point(text, pos);
    // The character, or all those it folds together with: a class matches
    // when any of them is in it.
    std::span<const char32_t> chars(&c, 1);
    if (p.case_insensitive) {
      if (const std::span<const char32_t> partners = case_partners(c); !partners.empty()) chars = partners;
    }
    const char32_t folded = chars.front();
    s.next.clear();
    s.new_generation(p.insts.size());
    for (const uint32_t i : s.current) {
      const Inst& in = p.insts[i];
      ++s.work;
      bool step = false;
      switch (in.op) {
        case Op::literal:
          step = in.code == folded;
          break;
        case Op::any:
          step = true;
          break;
        case Op::cls: {
          const std::vector<Range>& ranges = p.classes[in.x];
          s.work += ranges.size() * chars.size();
          const bool hit = std::any_of(chars.begin(), chars.end(), [&](char32_t m) { return in_ranges(ranges, m); });
          step = hit != (in.y != 0);
          break;
        }
        case Op::star:
          s.add(p, s.next, i);
          break;
        default:
          break;
      }
      if (step) s.add(p, s.next, i + 1);
    }
    std::swap(s.current, s.next);
    if (deadline != nullptr && s.work >= kWorkPerClockLook) {
      s.work = 0;
      if (std::chrono::steady_clock::now() >= *deadline) return Match::out_of_time;
    }
  }
  for (const uint32_t i : s.current) {
    if (p.insts[i].op == Op::match) return Match::yes;
  }
  return Match::no;
}

}  // namespace wm_glob
