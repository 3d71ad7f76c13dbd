// The Unicode facts that Python's tokenizer and string escapes need:
// identifier characters (XID_Start, XID_Continue) and the \N{...} character
// names, as of the Unicode version of the Python release the parser follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace python_unicode {

bool is_xid_start(char32_t cp);
bool is_xid_continue(char32_t cp);

// The code point named `name` (any letter case) as Python's \N{...} escape
// reads it (aliases included), or -1.
int32_t lookup_name(std::string_view name);

struct CodeRange {
  char32_t first;
  char32_t last;
};

}  // namespace python_unicode
