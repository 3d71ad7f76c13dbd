// Where the per-user cache lives, and how the program replaces the files it
// owns there.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace paths {

// QUORVEL_CACHE_DIR unchanged when set and not empty; else
// $HOME/.cache/quorvel-code, which is relative when HOME is unset (callers
// that write there check that it is absolute, or use checked_cache_dir).
std::filesystem::path cache_dir();
// The cache directory as a place that processes meet in (the daemon's
// socket, lock and log): cache_dir() when it is absolute and, when it
// exists, a directory of this user that no one else may write to. With
// `create`, a missing one is made first, private to the user. Otherwise an
// error that says what to change.
support::Result<std::filesystem::path> checked_cache_dir(bool create = false);
// Makes the cache directory when it is missing, private to the user (its
// missing parents too), so that whichever command writes there first leaves
// it fit for checked_cache_dir whatever the umask. Nothing to do for a
// relative cache directory, which no one writes to.
support::Status make_cache_dir();
// <cache dir>/shim/<name>
std::filesystem::path shim_path(std::string_view name);
// Replaces path through the sibling "<stem>.json.tmp-<pid>" and a rename,
// parents created first.
support::Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace paths
