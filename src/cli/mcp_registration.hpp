// This program's MCP server (`quorvel-code mcp`, over standard input and
// output) registered with the coding agents at user scope, in the form each
// agent's own `mcp add` writes:
// - Claude Code: the member "quorvel-code" of `mcpServers` in its
//   .claude.json: {"type": "stdio", "command": <program>, "args": ["mcp"],
//   "env": {}};
// - Codex: the table [mcp_servers.quorvel-code] of its config.toml, holding
//   command = <program> and args = ["mcp"].
// Both files are the user's (and .claude.json is where Claude Code keeps its
// state): they are edited as text, so that only our entry's bytes change,
// and written only when our entry changes. An entry is ours when it runs a
// program whose file name is quorvel-code with the one argument `mcp` and
// holds nothing else; any other entry under the name is the user's and is
// left as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mcp_registration {

inline constexpr std::string_view kServerName = "quorvel-code";

enum class Outcome {
  unchanged,  // ours already, as it would be written (or, to remove, none there)
  written,    // the text changed
  theirs,     // an entry of the user's under the name, or a form this editor does not change: left alone
};

struct Edit {
  Outcome outcome = Outcome::unchanged;
  std::string text;  // the whole new text when written
  std::string why;   // what was left alone, when theirs
};

// The text edits. Each fails, changing nothing, for text it cannot read as
// the file's format (JSON that is not valid, a TOML string left open), or
// for a document shaped so that our entry has no place in it.
support::Result<Edit> with_claude_server(std::string_view json_text, std::string_view program);
support::Result<Edit> without_claude_server(std::string_view json_text);
support::Result<Edit> with_codex_server(std::string_view toml_text, std::string_view program);
support::Result<Edit> without_codex_server(std::string_view toml_text);

// Which file an operation looked at, and what it did there.
struct Change {
  std::filesystem::path path;
  Outcome outcome = Outcome::unchanged;
  std::string why;
};

// The file operations, on the files the agents read (home::claude_state_file,
// codex_config::codex_config_toml_path); each refuses to run where that file
// cannot be found. A missing file counts as empty and stays missing when
// nothing is to be removed; a link is written through to its target (one to
// a missing file is an error that names it); a replaced file keeps its mode,
// and a new .claude.json is private to the user, as Claude Code makes it.
support::Result<Change> register_with_claude(std::string_view program);
support::Result<Change> unregister_from_claude();
support::Result<Change> register_with_codex(std::string_view program);
support::Result<Change> unregister_from_codex();

}  // namespace mcp_registration
