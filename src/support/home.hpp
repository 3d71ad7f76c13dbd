// The per-user directories the program finds from the environment: the
// user's home directory and, inside it, the quorvel home that holds
// connector.json and telemetry-state.json; and where each coding agent
// reads the user's settings, found as the agent itself finds it. Every
// file written for an agent (hooks, settings, trust records, skills, MCP
// registration) is placed below these, and nowhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace home {

// HOME when set and non-empty, else USERPROFILE likewise, else none.
std::optional<std::filesystem::path> home_dir();

// QUORVEL_HOME when set and non-empty, else <home>/.quorvel, else ".quorvel".
std::filesystem::path quorvel_home();

// Claude Code's user directory (settings.json, skills/): CLAUDE_CONFIG_DIR
// when set and non-empty, else <home>/.claude.
support::Result<std::filesystem::path> claude_config_dir();
// The file Claude Code keeps its user-scope MCP servers in (`mcpServers`),
// beside the rest of its state: <CLAUDE_CONFIG_DIR>/.claude.json when the
// variable is set and non-empty, else <home>/.claude.json.
support::Result<std::filesystem::path> claude_state_file();
// Codex's home (config.toml, hooks.json, skills/): CODEX_HOME when set and
// non-empty, with links and dot segments resolved as far as it exists (as
// Codex resolves it: its trust records name files below it by that path),
// else <home>/.codex.
//
// Each fails, saying why, without a home directory (and without the
// variable), and for a variable that holds a relative path: the agent reads
// that from whatever directory it starts in, so no one place would do.
support::Result<std::filesystem::path> codex_home();

// The message of the failure above without a home directory.
inline constexpr std::string_view kNoHome = "neither $HOME nor $USERPROFILE is set";

}  // namespace home
