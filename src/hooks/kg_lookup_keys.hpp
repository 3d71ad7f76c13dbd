// Which key of a repository's kg.json a file string from a search stands
// for: the string made a path relative to the top level, then matched to a
// key exactly, through a source-folder prefix, or by its base name and the
// shortest suffix that tells the candidates apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index/kg_reader.hpp"

namespace kg_lookup {

using kg_reader::KgReader;

// The index key a file string stands for, relative to the top level
// (absolute paths must lie under it): quotes, blanks and backslashes
// tolerated, "." and ".." resolved; nullopt when rejected.
std::optional<std::string> normalize_file(std::string_view file, std::string_view toplevel);

// The index key that a normalized path P stands for, by the first rule that
// finds one.
std::optional<std::string> resolve_key(const std::string& p, const KgReader& index);

}  // namespace kg_lookup
