// RFC 6901 JSON Pointers: the field paths of `read --field` and `find --has`
// once converted. Parsing is shared by every document representation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace json_pointer {

// One reference token, unescaped ("~1" to "/", then "~0" to "~"), with its
// array index when it is one: decimal digits, no sign, no leading zero.
struct Token {
  std::string key;
  std::optional<size_t> index;
};

// The tokens of a pointer; the empty pointer has none. nullopt when it is
// not a pointer: not empty and not beginning with "/", or with a "~" that
// is not followed by "0" or "1".
std::optional<std::vector<Token>> parse(std::string_view pointer);

// The value the pointer selects in root, or nullptr when there is none
// (a missing key, an index out of range or not an index, a scalar on the way).
const json::Value* evaluate(const json::Value& root, std::string_view pointer);

}  // namespace json_pointer
