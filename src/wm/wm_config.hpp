// The daemon's settings, config.json in the cache directory: written by the
// user, read afresh at every use so that edits take effect without a
// restart. A missing file gives the defaults; a broken one the defaults and
// one warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace wm_config {

struct WmConfig {
  std::optional<std::string> topologyUrl;         // fetched without a bearer token
  std::optional<std::string> schemaUrl;           // goes with topologyUrl
  std::optional<std::string> mockTopologyPath;    // a local file; wins over topologyUrl
  std::optional<std::string> mockSchemaPath;      // goes with mockTopologyPath
  uint64_t refreshIntervalSecs = 3600;            // 0 acts as 1
  std::optional<uint64_t> daemonIdleTimeoutSecs;  // accepted, without effect
};

// <cache dir>/config.json
std::filesystem::path config_path();

// Parses the settings (an object; unknown keys ignored, a repeated key, a
// wrong type or trailing text rejected with the reader's positioned message).
support::Result<WmConfig> parse_config(std::string_view text);

// Never fails: unreadable gives the defaults silently, invalid the defaults
// after "quorvel-code: ignoring corrupt <path>: <message>" on standard error.
WmConfig load_config(const std::filesystem::path& path);

}  // namespace wm_config
