// state.json: the schema version reached by the start-up migrations and the
// registry of repositories the program has been enabled in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace state {

struct QuorvelState {
  uint32_t schemaVersion = 0;
  std::vector<std::string> enabledRepos;
};

std::filesystem::path state_path();

// Never fails: a missing file gives the default state silently; an unusable
// one gives it after a warning on standard error.
QuorvelState load();
// Parses the file's text; the error names what was wrong.
support::Result<QuorvelState> parse(std::string_view text);
std::string serialize(const QuorvelState& state);
support::Status save(const QuorvelState& state);

// Adds the normalised path unless an equal entry exists; true when added.
bool add_repo(QuorvelState& state, std::string_view path);

// The canonical text form of a repository path, as the registry stores it.
std::string normalize_repo_path(std::string_view path);

}  // namespace state
