/*
 * Turns raw Python source bytes into what the tokenizer needs. It finds a coding declaration on a
 * line, maps encoding names to a canonical spelling, and converts other encodings to UTF-8 through
 * iconv. While converting it records, for each output byte, the input offset it came from, so
 * ranges can point back into the stored text.
 */
#include "python/python_source.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>

#include "support/text.hpp"

namespace python_source {

// The first non-blank character decides: '#' or a line end gives true, anything else false; an
// empty line counts as blank.
bool is_blank_or_comment_line(std::string_view line) {
  for (char c : line) {
    if (c == '#' || c == '\n' || c == '\r') return true;
    if (c != ' ' && c != '\t' && c != '\f') return false;
  }
  return true;
}

// "i + 6 < size" keeps room for "coding" plus the ':' or '=' after it, so a line too short for
// that yields empty.
std::string declared_coding(std::string_view line) {
  size_t size = line.size();
  size_t i = 0;
  for (; i + 6 < size; ++i) {
    if (line[i] == '#') break;
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\f') return {};
  }
  for (; i + 6 < size; ++i) {
    if (line.compare(i, 6, "coding") != 0) continue;
    size_t t = i + 6;
    // After a non-matching character the search goes on, and it also goes on if ':' has no name
    // after it.
    if (line[t] != ':' && line[t] != '=') continue;
    do {
      ++t;
    } while (t < size && (line[t] == ' ' || line[t] == '\t'));
    size_t begin = t;
    while (t < size && (std::isalnum(static_cast<unsigned char>(line[t])) || line[t] == '-' ||
                        line[t] == '_' || line[t] == '.')) {
      ++t;
    }
    // For "# -*- coding: latin-1 -*-" the name stops at the space and "latin-1" is returned.
    if (t > begin) return std::string(line.substr(begin, t - begin));
  }
  return {};
}

std::string normal_encoding_name(const std::string& name) {
  std::string buf;
  // Only the first 12 characters are folded, '_' to '-' and lower case; "UTF_8" becomes "utf-8".
  // Names matching neither family come back unchanged.
  for (size_t i = 0; i < name.size() && i < 12; ++i) {
    char c = name[i];
    buf += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  }
  auto starts = [&](std::string_view p) { return std::string_view(buf).substr(0, p.size()) == p; };
  if (buf == "utf-8" || starts("utf-8-")) return "utf-8";
  if (buf == "latin-1" || buf == "iso-8859-1" || buf == "iso-latin-1" || starts("latin-1-") ||
      starts("iso-8859-1-") || starts("iso-latin-1-")) {
    return "iso-8859-1";
  }
  return name;
}

bool transcode(std::string_view text, const std::string& encoding, std::string& out,
               std::vector<uint32_t>& map, std::string& error, size_t& error_at) {
  error_at = 0;
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == iconv_t(-1)) {
    std::string alt = encoding;
    for (char& c : alt) c = c == '_' ? '-' : c;
    cd = iconv_open("UTF-8", alt.c_str());
  }
  if (cd == iconv_t(-1)) {
    error = "unknown encoding: " + encoding;
    return false;
  }
  size_t pos = 0;
  char buf[64];
  // Converts one source character at a time, growing the input from 1 byte until iconv consumes it
  // all.
  while (pos < text.size()) {
    size_t len = 1;
    for (;; ++len) {
      char* in = const_cast<char*>(text.data() + pos);
      size_t in_left = len;
      char* o = buf;
      size_t o_left = sizeof buf;
      size_t r = iconv(cd, &in, &in_left, &o, &o_left);
      if (r != size_t(-1) && in_left == 0) {
        size_t produced = sizeof buf - o_left;
        out.append(buf, produced);
        // Each output byte maps to the offset where its source character starts.
        map.insert(map.end(), produced, uint32_t(pos));
        pos += len;
        break;
      }
      // Resets the conversion state before retrying with a longer input.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // Only EINVAL (incomplete input) may grow the try; any other error, the end of the text, or
      // 8 bytes stops with the offset of that character.
      if (!(r == size_t(-1) && errno == EINVAL) || pos + len >= text.size() || len >= 8) {
        iconv_close(cd);
        error = "invalid " + encoding + " text";
        error_at = pos;
        return false;
      }
    }
  }
  iconv_close(cd);
  map.push_back(uint32_t(text.size()));
  return true;
}

size_t first_invalid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t at = pos;
    char32_t cp = text::next_code_point(s, pos);
    // A 0xFFFD result is taken as invalid unless the bytes at that offset are the encoded form of
    // 0xFFFD itself.
    if (cp == 0xFFFD && s.compare(at, 3, "\xEF\xBF\xBD") != 0) return at;
  }
  return s.size();
}

}  // namespace python_source
