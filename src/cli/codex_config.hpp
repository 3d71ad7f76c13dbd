// Codex's config.toml: the priming text kept between two marker lines inside
// the root key developer_instructions, and the hooks feature switch under
// [features]. The file is the user's, so it is edited as lines of text, never
// re-serialised: only the key's lines and one feature line change. A value
// the editor cannot read makes it refuse rather than leave invalid TOML.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/agent_settings.hpp"
#include "support/error.hpp"

namespace codex_config {

inline constexpr std::string_view kPrimingBegin =
    "# <<< quorvel-code-priming v1 \xE2\x80\x94 auto-managed; do not edit >>>";
inline constexpr std::string_view kPrimingEnd = "# <<< quorvel-code-priming end >>>";

// The root developer_instructions key as found in the text.
struct DeveloperInstructions {
  bool found = false;
  // The string's content in the form it takes between triple double quotes
  // (escapes as written; a literal string's backslashes and quotes escaped).
  std::string value;
  enum class Quoting { none, single, triple };
  Quoting quoting = Quoting::none;
  size_t first_line = 0;  // the key's line
  size_t end_line = 0;    // one past its last line
  std::string trailer;    // what followed the value on its last line (a comment)
};

// The config.toml of Codex's home (home::codex_home); an error that says
// why when that cannot be found.
support::Result<std::filesystem::path> codex_config_toml_path();

// The file's text, "" when it is missing; an error for a file that cannot
// be read or is not UTF-8 text.
support::Result<std::string> read_config_text(const std::filesystem::path& path);
// An error naming the file and where it first goes wrong when the text is
// not a valid TOML document: a file Codex cannot read is not edited.
support::Status check_valid_toml(const std::filesystem::path& path, std::string_view text);
// Replaces the file's text through a sibling "config.toml.tmp-<pid>"; a
// link is written through to its target (one to a missing file is an
// error), and a replaced file keeps its mode.
support::Status write_config_text(const std::filesystem::path& path, std::string_view text);

// Lines are the text split at each line feed; a leading byte-order mark
// belongs to no line's content. Fails for a root key whose value cannot be
// carried over (not a string, an unterminated string).
support::Result<DeveloperInstructions> find_developer_instructions(std::string_view text);
// The text without the marked priming blocks, trailing white space removed.
std::string strip_priming_blocks(std::string_view text);
// The begin marker, the priming text without trailing white space, the end
// marker.
std::string priming_block(std::string_view priming_text);

// The whole file's text with the block placed once (the user's instructions
// kept before it), or taken out (a value without a block stays as it is). A
// leading byte-order mark stays in front.
support::Result<std::string> with_priming_block(std::string_view text, std::string_view priming_text);
support::Result<std::string> without_priming_block(std::string_view text);

struct HooksFeature {
  bool already_enabled = false;
  std::string text;  // the new text when not already enabled
};
// Enabled when [features] holds hooks = true or codex_hooks = true;
// otherwise a false value is switched, or hooks = true added to the table.
support::Result<HooksFeature> with_hooks_feature(std::string_view text);

// The file operations; each refuses to run where codex_config_toml_path
// fails. A
// missing file counts as empty; nothing is written when the text stays the
// same; a link is written through and a replaced file keeps its mode.
support::Result<agent_settings::SettingsChange> upsert_codex_priming_block(std::string_view priming_text);
support::Result<agent_settings::SettingsChange> remove_codex_priming_block();
// changed is false when the feature was already on.
support::Result<agent_settings::SettingsChange> enable_codex_hooks_feature();

}  // namespace codex_config
