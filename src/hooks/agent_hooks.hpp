// The cores of the agent hook commands and of the shell shim: each reads a
// coding agent's PostToolUse event (or a search's captured output), decides
// whether it was a search, turns it into a search request, looks it up and
// renders the sections found into the related-files block it hands back.
// No outcome means: print nothing.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hooks/agent_hooks_debug.hpp"
#include "hooks/agent_hooks_search.hpp"
#include "hooks/kg_lookup.hpp"
#include "support/json.hpp"

namespace agent_hooks {

// What the claude-hook command prints from.
struct HookOutcome {
  std::string original_text;  // the tool output text the search request carried
  std::string tool_name;      // "Grep" or "Bash"
  std::optional<std::string> additional_context;
  kg_lookup::HookMetrics metrics;
  std::optional<std::string> session_id;
  json::Value tool_response;  // the event's, an empty object when absent
  // Whether tool_response and original_text lost lines that showed our own
  // index files; the agent must then get the response without them.
  bool index_lines_dropped = false;
};

struct CodexHookOutcome {
  std::optional<std::string> additional_context;
  kg_lookup::HookMetrics metrics;
  std::optional<std::string> session_id;
};

struct RgShimOutcome {
  std::optional<std::string> related_block;
  kg_lookup::HookMetrics metrics;
};

// Claude Code after a Grep or Bash call. fallback_cwd is used when the event
// has no "cwd". Lines showing our own index files are taken out of the
// response's texts and file names.
std::optional<HookOutcome> claude_post_tool_use(std::string_view stdin_text, const std::string& fallback_cwd,
                                                const kg_lookup::LookupLimits& limits, const DebugSwitches& debug);

// Codex after a Bash call; the context is the block (and the test marker).
std::optional<CodexHookOutcome> codex_post_tool_use(std::string_view stdin_text, const std::string& fallback_cwd,
                                                    const kg_lookup::LookupLimits& limits, const DebugSwitches& debug);

// The related-files block for the paths a search printed (see
// ShimPathReader).
RgShimOutcome rg_shim_related(std::vector<std::string> paths, const std::string& cwd,
                              const kg_lookup::LookupLimits& limits);

// The paths of a search's captured output that the shell shim looks up: the
// text before the first ':' of each line, each once, at most 50; control
// sequences (colours) are removed first. Separator lines, binary-file
// notices, blank lines and lines starting with a blank give none; nor do the
// numbered lines of rg's heading form ("N:", "N-"; see is_numbered_line),
// whose file is named on the line above them. Relative paths are taken from
// cwd.
std::vector<std::string> shim_paths(std::string_view output_text, const std::string& cwd = ".");

// shim_paths over output that arrives in pieces: it keeps only the paths
// found and the start of the current line, never the output itself. A path
// longer than max_path_bytes (the system's path limit) is skipped. With
// files_only, a line gives a path only when it names an existing file
// (relative to cwd), so that a tool's messages among its output ("grep:
// x: binary file matches") give none; reading stops once kMaxNotFiles
// distinct texts have named none.
class ShimPathReader {
 public:
  explicit ShimPathReader(std::string cwd = ".", size_t max_paths = kMaxPaths, size_t max_path_bytes = kMaxPathBytes,
                          bool files_only = false);
  void feed(std::string_view bytes);
  // The paths, once the output has ended.
  std::vector<std::string> finish();

  static constexpr size_t kMaxPaths = 50;
  static constexpr size_t kMaxPathBytes = PATH_MAX;
  static constexpr size_t kMaxNotFiles = 256;

 private:
  // Takes a run of a line's plain text while the line's first ':' is to
  // come; false once the rest of the line is of no use.
  bool take_start(std::string_view plain);
  void end_line();
  bool done() const { return paths_.size() >= max_paths_ || not_files_ >= kMaxNotFiles; }

  std::string cwd_;
  size_t max_paths_;
  size_t max_path_bytes_;
  bool files_only_;
  size_t not_files_ = 0;
  ControlSequenceFilter plain_;
  std::vector<std::string> paths_;
  std::unordered_set<std::string> seen_;
  std::string candidate_;   // the current line up to its first ':'
  bool after_colon_ = false;
  bool too_long_ = false;
};

// The hits and the text of a Grep tool response ("filenames", then the lines
// of "content" or "output"); the list is absent rather than empty.
std::pair<std::optional<std::vector<kg_lookup::GrepMatch>>, std::string> grep_tool_matches(
    const json::Value& tool_response, const json::Value& tool_input);

// "output" when it is a string, else "stdout" when it is a string.
std::optional<std::string> tool_output_text(const json::Value& tool_response);

// "glob" when it is a string, else "include" when it is a string.
std::optional<std::string> include_glob(const json::Value& tool_input);

}  // namespace agent_hooks
