// The `uninstall` command: takes out everything `install` and the shell shim
// put in place for the user, asks a running workload daemon to stop, and
// cleans the repository it runs in; with --purge-cache and --purge also the
// program's files in the cache directory (and the directory once nothing
// else is in it) and the connector account files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace cli {

// Exits 0, or fails with the reason (exit status 1).
CommandResult cmd_uninstall(const std::vector<std::string>& args);

// Why purging this directory as the cache would be a disaster (empty,
// relative, the root, the home directory or a directory above it), or
// nullopt when it may be purged.
std::optional<std::string> purge_refusal(const std::filesystem::path& dir);

}  // namespace cli
