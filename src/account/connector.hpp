// The connector account that `quorvel login` leaves behind: connector.json
// names the connections and the active one; each connection's access token
// lives in the desktop keychain (read through secret-tool), with a copy in
// the file as the fallback. This program only reads both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace connector {

// The resolved active connection.
struct ActiveConnection {
  std::string name;
  std::string url;           // portal address, trailing "/" removed
  std::string access_token;  // never empty
  std::optional<std::string> world_model_url;  // non-empty, trailing "/" removed
  std::optional<std::string> installation_id;  // non-empty
};

// QUORVEL_CONNECTOR_CONFIG when set and non-empty, else connector.json in
// the quorvel home.
std::filesystem::path config_path();

// The active connection; nullopt when there is no connector file or no
// record for the active name; an error when the file, the keychain or the
// token cannot be used. Messages never hold the token. Prints only its
// once-per-process warnings.
support::Result<std::optional<ActiveConnection>> load_active_connection();

// The text with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view text);

}  // namespace connector
