// Python string and bytes literals: the prefix letters of a literal token and
// the decoding of its body (escapes, line endings) into the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace python_literals {

struct StringPrefix {
  bool raw = false;
  bool bytes = false;
  bool u = false;
  bool f = false;
  size_t length = 0;
};

// The prefix letters before the opening quote of a literal token.
StringPrefix read_prefix(std::string_view tok);

// Whether the body (between the quotes) differs from its value: escapes
// outside a raw literal, or carriage returns.
bool needs_decoding(std::string_view body, bool raw);

// Decodes the body of a literal into `out`; false with the message in
// `error` when the body holds a bad escape or, in bytes, a non-ASCII
// character.
bool decode_body(std::string_view body, bool raw, bool bytes, std::string& out, std::string& error);

}  // namespace python_literals
