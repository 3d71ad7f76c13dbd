// The user-wide pieces the program puts in place outside any repository: the
// shell search shim (the rg/grep functions in ~/.zshenv, and the bash script
// _shim.sh with its rg and grep links in the cache directory), the marked
// blocks it keeps in shell start-up files, and the start-up migration steps
// that install them and clean older hook entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace global_infra {

// The block of shell functions in ~/.zshenv lies between these two lines.
inline constexpr std::string_view kZshenvBegin = "# >>> quorvel-code rg-shim v2 \xE2\x80\x94 auto-managed; do not edit >>>";
inline constexpr std::string_view kZshenvEnd = "# <<< quorvel-code rg-shim end <<<";
// An older version's block in ~/.zshrc and ~/.bashrc; only ever removed.
inline constexpr std::string_view kLegacyBegin =
    "# >>> quorvel-code-codex-shim v1 \xE2\x80\x94 auto-managed; do not edit >>>";
inline constexpr std::string_view kLegacyEnd = "# <<< quorvel-code-codex-shim end <<<";

// The zsh block, markers included, without a final line feed.
std::string_view zshenv_block();
// The content of _shim.sh.
std::string_view shim_script();

// The text with the block put in place of the first marked block, every
// byte around it kept; without one, the block is added at the end on a line
// of its own. nullopt when a begin marker has no end marker after it: such a
// file is not touched.
std::optional<std::string> place_marked_block(std::string_view text, std::string_view block, std::string_view begin,
                                              std::string_view end);
// The text without its first marked block and the line feeds that adding it
// put around it, so that it is the text as it was before; nullopt when there
// is no block.
std::optional<std::string> cut_marked_block(std::string_view text, std::string_view begin, std::string_view end);

// Removes the first marked block from a text file. False when the file is
// missing, not UTF-8 text, or holds no complete block; an error when the
// rewrite fails. A link is written through to its target, and the file
// keeps its mode.
support::Result<bool> remove_marked_block(const std::filesystem::path& path, std::string_view begin,
                                          std::string_view end);

// Writes what differs of the shim: the shim directory, _shim.sh (0755), the
// rg and grep links to it, the ~/.zshenv block; then removes the legacy
// blocks. Without a home directory it writes nothing and fails.
support::Status install_shell_shim();

// Brings the shim a user has to this version's text: _shim.sh when it is
// there, the ~/.zshenv block when the file holds one; what is missing (taken
// out by uninstall, say) stays out. Writes only what differs.
support::Status refresh_shell_shim();

// Takes the shim out again, ignoring every failure: the shim files and an
// emptied shim directory, the ~/.zshenv block and the legacy blocks. Without
// a home directory the shell files, and a cache directory relative to the
// current one, are left alone.
void remove_shell_shim();

// The start-up migration steps, in the order the migration table runs them.
// Each is safe to run again and writes only what it changes. Without a home
// directory each fails (and so is tried again later) rather than edit the
// user's files below the current directory.
//
// Takes this program's SessionStart items that install no longer writes out
// of the user's Codex hooks file and Claude Code settings.
support::Status sweep_stale_codex_sessionstart();
// Takes this program's PostToolUse items that install no longer writes out
// of the user's Codex hooks file (those under Grep, Bash|Grep and Grep|Bash;
// the Bash hook install writes stays), registers the indexed repository around the current directory, and
// installs the shell shim.
support::Status install_global_retrieval_infra();
// Nothing to do: an older version's step, kept so that every machine walks
// the same chain.
support::Status install_opencode_integration();
// refresh_shell_shim is a step too: each change of the shim's text adds one
// more run of it at the end of the table, so that a machine installed
// before gets the new text once.

// The hooks.json of Codex's home (agent_settings::codex_hooks_path).
support::Result<std::filesystem::path> user_codex_hooks_path();

}  // namespace global_infra
