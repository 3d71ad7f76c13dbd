// The built-in workload-topology skill document (SKILL.md), its version, the
// operations that install it into and remove it from the agents' skill
// directories, and the warning for a topology schema of another version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm_skill {

// The skill's name, which is also its directory's name.
inline constexpr std::string_view kSkillName = "workload-topology";
// The directory name an older installation used.
inline constexpr std::string_view kLegacySkillName = "quorvel-workload-topology";
// The schema version the built-in document was written for.
inline constexpr std::string_view kSkillVersion = "1.0";

// The SKILL.md text, ending with a newline.
std::string_view skill_text();

struct SkillWriteReport {
  std::vector<std::filesystem::path> written;
  std::vector<std::filesystem::path> unchanged;                       // already held the text
  std::vector<std::pair<std::filesystem::path, std::string>> failed;  // path, error
};

struct SkillRemovalReport {
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::string>> failed;  // directory, error
};

// Writes the skill text to every path that does not already hold it, each
// through a sibling "SKILL.md.tmp-<pid>-<n>" and a rename. Prints nothing.
SkillWriteReport write_skill_files(const std::vector<std::filesystem::path>& paths);

// workload-topology/SKILL.md in Claude Code's skills directory (below
// home::claude_config_dir). When that cannot be found: one warning per
// process on standard error and an empty report.
SkillWriteReport register_claude_skill();

// The agents' user skill directories that can be found: Claude Code's
// (<claude config dir>/skills), Codex's (<codex home>/skills) and the one
// shared by agents, which Codex reads too (<home>/.agents/skills).
std::vector<std::filesystem::path> agent_skill_roots();

// Removes <root>/<name> with its contents for each root; directories that
// do not exist are not reported.
SkillRemovalReport remove_skill_dirs(const std::vector<std::filesystem::path>& roots, std::string_view name);

// For a schema version other than the document's: one line per distinct
// version and process on standard error.
void warn_skill_version(const std::optional<std::string>& version);

}  // namespace wm_skill
