// The agents' settings documents and the user's home directory they live in.
#pragma once

#include <filesystem>
#include <optional>

namespace install {

// HOME when set and non-empty, else USERPROFILE likewise, else none.
std::optional<std::filesystem::path> home_dir();

}  // namespace install
