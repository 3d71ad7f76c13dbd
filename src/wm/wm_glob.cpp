#include "wm/wm_glob.hpp"

#include <cstdint>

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
  uint32_t code = 0;
};

Char char_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t n = sequence_length(lead);
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  }
  uint32_t code = lead;
  if (n > 1) {
    code = lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return {s.substr(i, n), code};
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character as a pattern literal (also inside a class): ASCII punctuation
// and controls escaped, anything else as it is.
void append_literal(std::string& out, const Char& c) {
  if (c.bytes.size() == 1 && !is_ascii_alnum(c.bytes[0]) && static_cast<unsigned char>(c.bytes[0]) < 0x80) {
    out += '\\';
  }
  out += c.bytes;
}

class Translator {
 public:
  explicit Translator(std::string_view glob) : g_(glob) {}

  Result<std::string> run() {
    size_t depth = 0;  // open "{" groups
    while (i_ < g_.size()) {
      const char c = g_[i_];
      if (c == '\\') {
        if (i_ + 1 >= g_.size()) return fail("dangling '\\'");
        const Char lit = char_at(g_, i_ + 1);
        append_literal(out_, lit);
        i_ += 1 + lit.bytes.size();
      } else if (c == '*') {
        star();
      } else if (c == '?') {
        out_ += '.';
        ++i_;
      } else if (c == '[') {
        auto st = cls();
        if (!st.ok()) return std::move(st).error();
      } else if (c == '{') {
        out_ += "(?:";
        ++depth;
        ++i_;
      } else if (c == '}' && depth > 0) {
        out_ += ')';
        --depth;
        ++i_;
      } else if (c == '}') {
        return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
      } else if (c == ',' && depth > 0) {
        out_ += '|';
        ++i_;
      } else {
        const Char lit = char_at(g_, i_);
        append_literal(out_, lit);
        i_ += lit.bytes.size();
      }
    }
    if (depth > 0) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return std::move(out_);
  }

 private:
  Error fail(const std::string& reason) const { return Error("error parsing glob '" + std::string(g_) + "': " + reason); }

  // "*" is any run; "**/" at the start or after a "/" also matches nothing,
  // so "**/x" matches "x" itself as well as "a/x".
  void star() {
    size_t n = 0;
    while (i_ + n < g_.size() && g_[i_ + n] == '*') ++n;
    const bool component_start = i_ == 0 || g_[i_ - 1] == '/';
    i_ += n;
    if (n == 2 && component_start && i_ < g_.size() && g_[i_] == '/') {
      out_ += "(?:|.*/)";
      ++i_;
      return;
    }
    out_ += ".*";
  }

  Result<bool> cls() {
    const size_t open = i_;
    ++i_;
    std::string body;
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
        append_literal(body, lo);
        body += '-';
        append_literal(body, hi);
        continue;
      }
      append_literal(body, lo);
    }
    out_ += negated ? "[^" : "[";
    out_ += body;
    out_ += ']';
    return true;
  }

  std::string_view g_;
  size_t i_ = 0;
  std::string out_;
};

Result<regex::Regex> compile_anchored(const std::string& alternatives, bool case_insensitive) {
  regex::CompileOptions options;
  options.case_insensitive = case_insensitive;
  return regex::Regex::compile("(?s)\\A(?:" + alternatives + ")\\z", options);
}

}  // namespace

Result<std::string> to_pattern(std::string_view glob) { return Translator(glob).run(); }

Result<Glob> Glob::compile(std::string_view glob, bool case_insensitive) {
  auto pattern = to_pattern(glob);
  if (!pattern.ok()) return std::move(pattern).error();
  auto re = compile_anchored(*pattern, case_insensitive);
  if (!re.ok()) return Error("error parsing glob '" + std::string(glob) + "': " + re.error().message());
  return Glob(std::move(re).value());
}

Result<GlobSet> GlobSet::compile(const std::vector<std::string>& globs) {
  std::string alternatives;
  for (const std::string& g : globs) {
    auto pattern = to_pattern(g);
    if (!pattern.ok()) return std::move(pattern).error();
    if (!alternatives.empty()) alternatives += '|';
    alternatives += "(?:" + *pattern + ")";
  }
  auto re = compile_anchored(alternatives, false);
  if (!re.ok()) return Error("error parsing glob set: " + re.error().message());
  return GlobSet(std::move(re).value());
}

}  // namespace wm_glob
