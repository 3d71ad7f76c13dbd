// Which symbol a text names: a graph id, a name or dotted tail, file:line
// (the innermost definition there) or, where files count, a path; and when
// it names none or several, the candidates or the closest names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/answer.hpp"
#include "query/code_index.hpp"

namespace name_resolution {

// A path as the user wrote it, as the index names it: relative to root,
// "/" separated, without "./".
std::string index_path(std::string_view text, const std::filesystem::path& root);

// The symbol text names; files_too lets a file's path name the file.
query::Outcome<query::SymbolRef> resolve(const query::CodeIndex& index, std::string_view text,
                                         const std::filesystem::path& root, bool files_too);

// The symbols a search text finds: exact names first (rank 0), then names
// starting with it (rank 1), shorter names first.
std::vector<std::pair<int, query::SymbolRef>> search(const query::CodeIndex& index, std::string_view text);

}  // namespace name_resolution
