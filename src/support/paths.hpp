// Where the per-user cache lives, and how the program replaces the files it
// owns there.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace paths {

// QUORVEL_CACHE_DIR unchanged when set and not empty; else
// $HOME/.cache/quorvel-code.
std::filesystem::path cache_dir();
// <cache dir>/shim/<name>
std::filesystem::path shim_path(std::string_view name);
// Replaces path through the sibling "<stem>.json.tmp-<pid>" and a rename,
// parents created first.
support::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace paths
