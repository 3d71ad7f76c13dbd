/*
 * Validates, repairs and escapes UTF-8 using one decoder, sequence_length, which accepts only
 * well-formed sequences and reports the length of each maximal ill-formed subpart. decode_lossy
 * and escape_invalid_utf8 first run the fast whole-string check and walk sequence by sequence only
 * when it fails. Trimming and splitting decode code points with next_code_point and test them
 * against the White_Space list. Invalid bytes decode to U+FFFD, so they never count as white
 * space. Quoting helpers format text for messages and for the shell.
 */
#include "support/text.hpp"

#include <algorithm>

#include <simdjson.h>
#include <utf8proc.h>

namespace text {

namespace {

// Length of the well-formed sequence at pos, or 0 and the length of the
// maximal ill-formed subpart in bad_len.
size_t sequence_length(std::string_view s, size_t pos, char32_t& cp, size_t& bad_len) {
  // Callers keep pos below s.size(); every loop here runs while pos < size.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they only start overlong two-byte forms. F5 to FF and stray
  // continuation bytes reach the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // lo and hi narrow only the second byte. E0 needs A0..BF (no overlong forms), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    // A string that ends mid-sequence stops here, with i bytes counted as the bad part.
    if (pos + i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: "\xE2\x82" at the end gives need 2; 0x82 is accepted, then the end is hit, so bad_len
  // is 2 and one replacement covers both bytes. For "\xED\xA0", 0xA0 exceeds 0x9F, so bad_len is
  // 1.
  if (i == need + 1) return need + 1;
  // bad_len is at least 1 here, so callers always move forward.
  bad_len = i;
  return 0;
}

}  // namespace

// The same well-formed sequences as sequence_length, checked many bytes at a time.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

char32_t next_code_point(std::string_view s, size_t& pos) {
  char32_t cp = 0;
  size_t bad = 0;
  const size_t n = sequence_length(s, pos, cp, bad);
  if (n == 0) {
    pos += bad;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

// Picks the length by range. Example: U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|0x29=0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_lossy(std::string_view s) {
  // Valid input is copied as is after the bulk check; only invalid input is walked.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each replacement writes three bytes for as little as one, so the output may grow past the
  // input size.
  out.reserve(s.size() + 8);
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = sequence_length(s, pos, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      // Well-formed sequences are copied byte for byte, not re-encoded.
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string escape_invalid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = sequence_length(s, pos, cp, bad);
    if (n == 0) {
      // Each byte of the ill-formed subpart becomes lower-case hex, for example 0xE9 becomes
      // "\xe9". These escapes are ASCII, so the result is valid UTF-8.
      for (size_t i = 0; i < bad; ++i) {
        const auto byte = static_cast<unsigned char>(s[pos + i]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      pos += bad;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// The list holds tab through CR, space, NEL, NBSP, the Ogham space mark, the line and paragraph
// separators, the narrow NBSP, the medium mathematical space and the ideographic space; the
// default case adds U+2000 to U+200A.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of a white-space character ending at end (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
  // A code point is at most 4 bytes; find the start of the last one.
  size_t start = end;
  // end must be above 0. The loop steps back over at most three continuation bytes to reach a lead
  // byte.
  do {
    --start;
  } while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  size_t pos = start;
  const char32_t cp = next_code_point(s, pos);
  // If decoding from start does not land exactly on end (invalid bytes or a stray continuation
  // byte), this is not white space and trimming stops. Example: "\xFF " loses the space and stops
  // at 0xFF.
  if (pos != end) return 0;
  return is_white_space(cp) ? end - start : 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    const char32_t cp = next_code_point(s, next);
    // An invalid byte decodes to U+FFFD, which is not white space, so it ends the trim.
    if (!is_white_space(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const size_t n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const size_t here = pos;
    const char32_t cp = next_code_point(s, pos);
    if (is_white_space(cp)) {
      // here is where the white-space character starts, so the piece stops before it. Runs of
      // white space give no empty pieces.
      if (start != std::string_view::npos) parts.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

std::string_view skip_bom(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

// A string is blank when trim_start consumes all of it; an empty string is blank.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // The ASCII fast path maps only A to Z and copies every other byte.
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++pos;
      continue;
    }
    const char32_t cp = next_code_point(s, pos);
    if (cp == 0x130) {
      // The one upper-case letter whose full lower case is two code points.
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
      continue;
    }
    // utf8proc_tolower maps one code point to one. U+FFFD from invalid bytes maps to itself, so
    // invalid bytes come out replaced.
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  // The piece after the last separator is always added, so n separators give n+1 pieces.
  pieces.push_back(s.substr(start));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // CR and LF each break on their own, so "\r\n" leaves an empty piece between them.
    if (s[i] == '\r' || s[i] == '\n') {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string debug_quoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // The quote is closed, an escaped quote is written, and the quote is reopened: o'b becomes
      // 'o'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view s) {
  // An empty string is not plain, so it becomes ''. A byte from 0x80 up fails the test, so
  // non-ASCII text is quoted.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=+,@%").find(c) != std::string_view::npos;
  });
  return plain ? std::string(s) : shell_quote(s);
}

}  // namespace text
