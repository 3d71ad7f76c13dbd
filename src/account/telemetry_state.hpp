// telemetry-state.json in the quorvel home: the installation id and the
// repository-hash salt, kept across runs.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/json.hpp"

namespace telemetry {

// <quorvel home>/telemetry-state.json
std::filesystem::path state_path();

// telemetry-state.json in the quorvel home, or an empty object.
json::Value load_state();
// Sets one string key and rewrites the file (mode 0600); failures are ignored.
void save_state_value(std::string_view key, std::string_view value);

}  // namespace telemetry
