/*
 * Answers identifier-character and character-name questions from external tables. The identifier
 * checks test ASCII directly and otherwise binary-search sorted code-point ranges. lookup_name
 * uppercases the name first. It computes Hangul syllables by formula and CJK unified ideographs
 * from their hex suffix. Every other name is looked up by its 32-bit hash in a sorted table whose
 * entries carry the code point in their low half.
 */
#include "python/python_unicode.hpp"

#include <algorithm>
#include <string>

namespace python_unicode {
namespace data {
extern const CodeRange kXidStart[];
extern const size_t kXidStartCount;
extern const CodeRange kXidContinue[];
extern const size_t kXidContinueCount;
extern const CodeRange kCjkUnified[];
extern const size_t kCjkUnifiedCount;
extern const uint64_t kNames[];
extern const size_t kNamesCount;
}  // namespace data

namespace {

// Needs ranges sorted by first and not overlapping. upper_bound finds the first range starting
// after cp, so only the range before it can hold cp. A cp below every range leaves it at ranges,
// and the check fails.
bool in_ranges(char32_t cp, const CodeRange* ranges, size_t count) {
  const CodeRange* end = ranges + count;
  const CodeRange* it =
      std::upper_bound(ranges, end, cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// The longest of `options` that `s` starts with at `pos`; its index, or -1.
int longest_prefix(std::string_view s, size_t& pos, const char* const* options, int count) {
  int best = -1;
  size_t best_len = 0;
  for (int i = 0; i < count; ++i) {
    std::string_view o = options[i];
    if (o.size() >= best_len && s.substr(pos, o.size()) == o && (best < 0 || o.size() > best_len)) {
      best = i;
      best_len = o.size();
    }
  }
  if (best >= 0) pos += best_len;
  return best;
}

int32_t hangul_syllable(std::string_view rest) {
  static const char* const kLead[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                      "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
  static const char* const kVowel[] = {"A",  "AE", "YA", "YAE", "EO", "E",  "YEO",
                                       "YE", "O",  "WA", "WAE", "OE", "YO", "U",
                                       "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
  static const char* const kTail[] = {"",   "G",  "GG", "GS", "N",  "NJ", "NH", "D",  "L",  "LG",
                                      "LM", "LB", "LS", "LT", "LP", "LH", "M",  "B",  "BS", "S",
                                      "SS", "NG", "J",  "C",  "K",  "T",  "P",  "H"};
  size_t pos = 0;
  int l = longest_prefix(rest, pos, kLead, 19);
  int v = longest_prefix(rest, pos, kVowel, 21);
  int t = longest_prefix(rest, pos, kTail, 28);
  if (l < 0 || v < 0 || t < 0 || pos != rest.size()) return -1;
  // Composes from 19 leads, 21 vowels and 28 tails. "GAG" parses as lead 0, vowel 0, tail 1,
  // giving 0xAC01. "A" takes the empty lead 11 and the empty tail, giving 0xAC00 + 11*21*28 =
  // 0xC544.
  return 0xAC00 + (l * 21 + v) * 28 + t;
}

int32_t cjk_ideograph(std::string_view hex) {
  // Only uppercase hex digits are read, which the uppercasing in lookup_name provides. The value
  // must also fall in a CJK unified range.
  if (hex.size() != 4 && hex.size() != 5) return -1;
  int32_t cp = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    cp = cp * 16 + d;
  }
  return in_ranges(char32_t(cp), data::kCjkUnified, data::kCjkUnifiedCount) ? cp : -1;
}

}  // namespace

bool is_xid_start(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(cp, data::kXidStart, data::kXidStartCount);
}

bool is_xid_continue(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return in_ranges(cp, data::kXidContinue, data::kXidContinueCount);
}

int32_t lookup_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return -1;
  std::string upper(name);
  // Only ASCII letters are uppercased. Other bytes pass through unchanged into the hash.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  std::string_view u = upper;
  constexpr std::string_view kHangul = "HANGUL SYLLABLE ";
  constexpr std::string_view kCjk = "CJK UNIFIED IDEOGRAPH-";
  if (u.substr(0, kHangul.size()) == kHangul) return hangul_syllable(u.substr(kHangul.size()));
  if (u.substr(0, kCjk.size()) == kCjk) return cjk_ideograph(u.substr(kCjk.size()));
  // The key puts the hash in the high half and zero in the low half, so lower_bound lands on the
  // first entry with that hash. Only the hash is compared, and the low 32 bits of the entry are
  // returned as the code point.
  uint64_t key = uint64_t(fnv1a32(u)) << 32;
  const uint64_t* end = data::kNames + data::kNamesCount;
  const uint64_t* it = std::lower_bound(data::kNames, end, key);
  if (it == end || (*it >> 32) != (key >> 32)) return -1;
  return int32_t(*it & 0xFFFFFFFFu);
}

}  // namespace python_unicode
