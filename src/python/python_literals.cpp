/*
 * Turns the bodies of Python string and bytes literals into their values. `read_prefix` reads the
 * letters before the quote, and `needs_decoding` tells whether a body already is its value.
 * `decode_body` turns escapes and CRLF into bytes, giving UTF-8 for text and single bytes for
 * bytes literals. On the first error it stores a message and returns false.
 */
#include "python/python_literals.hpp"

#include <cstdint>

#include "python/python_unicode.hpp"
#include "support/text.hpp"

namespace python_literals {

namespace {

// Returns -1 for any non-hex character, which `decode_body` reports as a truncated escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points D800–DFFF, which escapes can name, are written with the three-byte pattern here. For
// example, 0xD800 gives ED A0 80.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {  // a lone surrogate, kept as its three bytes
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
    return;
  }
  text::append_utf8(out, char32_t(cp));
}

}  // namespace

// Every byte before the first quote counts toward `length`; letters other than r, b, u and f are
// counted but set no flag. "rb'x'" gives raw and bytes with length 2.
StringPrefix read_prefix(std::string_view tok) {
  StringPrefix p;
  while (p.length < tok.size() && tok[p.length] != '\'' && tok[p.length] != '"') {
    switch (tok[p.length]) {
      case 'r': case 'R': p.raw = true; break;
      case 'b': case 'B': p.bytes = true; break;
      case 'u': case 'U': p.u = true; break;
      case 'f': case 'F': p.f = true; break;
      default: break;
    }
    ++p.length;
  }
  return p;
}

// Appends to `out` without clearing it, and `out` may be partly written when false is returned.
// Bytes bodies are checked for non-ASCII before anything is decoded.
bool decode_body(std::string_view body, bool raw, bool bytes, std::string& out, std::string& error) {
  if (bytes) {
    for (size_t i = 0; i < body.size(); ++i) {
      if (static_cast<unsigned char>(body[i]) >= 0x80) {
        { error = "bytes can only contain ASCII literal characters"; return false; }
      }
    }
  }
  size_t i = 0;
  size_t n = body.size();
  while (i < n) {
    char c = body[i];
    // CRLF becomes LF in raw and plain bodies alike: the "\r" is dropped, and the "\n" is copied
    // on the next pass. "a\r\nb" gives "a\nb".
    if (c == '\r' && i + 1 < n && body[i + 1] == '\n') {
      ++i;
      continue;
    }
    // In raw bodies a backslash and the character after it are both kept as written.
    if (c != '\\' || raw) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) {  // a backslash that ends an f-string part
      out += c;
      ++i;
      continue;
    }
    size_t esc = i;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      // A backslash before a line end continues the line, so both are dropped.
      case '\n': break;
      case '\r':
        if (i < n && body[i] == '\n') ++i;
        break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      // Takes up to three octal digits: "\101" gives 65. At most 0777 = 511 can be reached, and
      // bytes keep only its low eight bits.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = uint32_t(e - '0');
        for (int k = 0; k < 2 && i < n && body[i] >= '0' && body[i] <= '7'; ++k, ++i) {
          v = v * 8 + uint32_t(body[i] - '0');
        }
        if (bytes) {
          out += char(v & 0xFF);
        } else {
          append_code_point(out, v);
        }
        break;
      }
      case 'x': case 'u': case 'U': {
        if (bytes && e != 'x') {
          out += '\\';
          out += e;
          break;
        }
        // The exact digit count is required: "\x4" followed by a non-hex character fails as
        // truncated.
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int k = 0; k < digits; ++k, ++i) {
          int h = i < n ? hex_value(body[i]) : -1;
          if (h < 0) {
            error = std::string("(unicode error) truncated \\") +
                    (e == 'x' ? "xXX" : e == 'u' ? "uXXXX" : "UXXXXXXXX") + " escape";
            return false;
          }
          v = v * 16 + uint32_t(h);
        }
        if (bytes) {
          out += char(v);
        } else {
          // Eight hex digits can reach 0xFFFFFFFF, so values past 0x10FFFF are refused.
          if (v > 0x10FFFF) { error = "(unicode error) illegal Unicode character"; return false; }
          append_code_point(out, v);
        }
        break;
      }
      case 'N': {
        if (bytes) {
          out += "\\N";
          break;
        }
        // "\N" without a "{", without a closing "}", or with "\N{}" empty is malformed.
        size_t close = i < n && body[i] == '{' ? body.find('}', i + 1) : std::string_view::npos;
        if (close == std::string_view::npos || close == i + 1) {
          { error = "(unicode error) malformed \\N character escape"; return false; }
        }
        int32_t cp = python_unicode::lookup_name(body.substr(i + 1, close - i - 1));
        if (cp < 0) { error = "(unicode error) unknown Unicode character name"; return false; }
        append_code_point(out, uint32_t(cp));
        i = close + 1;
        break;
      }
      // For "\q", the backslash is kept and `i` steps back to the "q", so the next pass copies it:
      // the result is "\q".
      default:  // not an escape: kept as written
        out += '\\';
        i = esc + 1;
        break;
    }
  }
  return true;
}

// True if the body holds a CR, or a backslash outside raw mode; otherwise the body is already its
// own value.
bool needs_decoding(std::string_view body, bool raw) {
  for (char c : body) {
    if (c == '\r' || (c == '\\' && !raw)) return true;
  }
  return false;
}

}  // namespace python_literals
