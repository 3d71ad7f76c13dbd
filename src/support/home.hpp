// The per-user directories the program finds from the environment: the
// user's home directory and, inside it, the quorvel home that holds
// connector.json and telemetry-state.json.
#pragma once

#include <filesystem>
#include <optional>

namespace home {

// HOME when set and non-empty, else USERPROFILE likewise, else none.
std::optional<std::filesystem::path> home_dir();

// QUORVEL_HOME when set and non-empty, else <home>/.quorvel, else ".quorvel".
std::filesystem::path quorvel_home();

}  // namespace home
