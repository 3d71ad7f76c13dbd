// Keeping a repository's stored graph current.
#pragma once

#include <string_view>

namespace incremental {

// True when one "/"-separated component of the repository-relative path is
// exactly ".git" or ".github".
bool has_git_component(std::string_view path);

}  // namespace incremental
