// A strict parser for Python source: the grammar of CPython 3.13, plus the
// unparenthesised exception lists of Python 3.14 (`except A, B:`). Whatever
// CPython 3.13 rejects when it parses (not when it compiles) is a syntax error
// here too. The result is the typed syntax tree of python_syntax.hpp.
//
// Safe to call from many threads at once: a parse keeps no state outside its
// own call. Nesting deeper than a fixed limit is a syntax error, never a crash.
#pragma once

#include <string_view>

#include "python/python_syntax.hpp"
#include "support/error.hpp"

namespace python_parser {

// Parses `text` as a module (a file's contents). The text is read as UTF-8
// unless a coding declaration in its first two lines names another encoding;
// a leading UTF-8 BOM is skipped. The tree refers into `text`, which must
// outlive it. A syntax error is one line: what was wrong, then
// "at line L column C" (both 1-based, the column counted in characters).
support::Result<python_syntax::Tree> parse_module(std::string_view text);

}  // namespace python_parser
