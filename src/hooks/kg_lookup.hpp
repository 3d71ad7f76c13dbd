// The related-file lookup: finds searched files in their repository's
// kg.json and turns what the index holds about them into a
// "[Related files from dependency graph]" block, appended to a search
// result. Every road of the agent hooks, the shell shim, post-grep and query
// comes through here. Nothing here fails: every problem makes the block
// smaller or absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/post_grep.hpp"
#include "support/error.hpp"

namespace kg_lookup {

inline constexpr std::string_view kHeading = "[Related files from dependency graph]";

// The enrichment result: the request's text with the block appended (or
// unchanged), the related files the block names, and the outcome counts.
struct EnrichedGrepOutput {
  std::string text;
  std::vector<std::string> related_files;
  bool kg_applied = false;
  post_grep::HookMetrics metrics;
};

// Appends the related-files block of the files that the request's matches
// (or, without matches, its text) name. Relative paths are taken from cwd.
EnrichedGrepOutput enrich_grep_output(const post_grep::PostGrepInput& request, const std::string& cwd);

// The language of the first path whose extension is known.
std::optional<std::string> language_of_files(const std::vector<std::string>& paths);

// The items of a "Callers: a, b" line: the non-blank pieces between commas
// after the first ':'; 0 without a ':'.
uint64_t count_items(std::string_view line);

// A heading line and one section per file (at most QUORVEL_KG_MAX_LOOKUP
// files, default 8), and the related files the sections name.
struct RelatedFiles {
  std::string text;  // empty, or "\n" + heading + ("\n" + section)...
  std::vector<std::string> files;
};

// Looks files of one repository up in <git common dir>/quorvel-code/kg.json.
// repo_dir is any directory of the work tree.
RelatedFiles related_files_for(const std::vector<std::string>& files, const std::string& repo_dir);

// The related-files text of one file ("" when there is none).
std::string query_file(const std::string& file, const std::string& dir);

// `git <command> <option>` in dir: its standard output, trimmed; fails when
// git cannot start or does not exit with 0.
support::Result<std::string> run_git(const std::string& dir, const std::string& command, const std::string& option);

// The repository's git common directory (absolute, or joined onto dir); it
// must exist. The lookup's name for repo::git_common_dir.
support::Result<std::filesystem::path> git_common_dir(const std::string& dir);

// The index key a file string stands for, relative to the top level
// (absolute paths must lie under it): quotes, blanks and backslashes
// tolerated, "." and ".." resolved; nullopt when rejected.
std::optional<std::string> normalize_file(std::string_view file, std::string_view toplevel);

}  // namespace kg_lookup
