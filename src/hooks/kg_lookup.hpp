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

#include "hooks/kg_lines.hpp"
#include "hooks/kg_lookup_keys.hpp"
#include "hooks/lookup_limits.hpp"
#include "hooks/post_grep.hpp"
#include "support/error.hpp"

namespace kg_lookup {

inline constexpr std::string_view kHeading = "[Related files from dependency graph]";

// The enrichment result: the request's text with the block appended (or
// unchanged), the block's sections, the related files they name, and the
// outcome counts.
struct EnrichedGrepOutput {
  std::string text;
  std::vector<std::string> sections;
  std::vector<std::string> related_files;
  bool kg_applied = false;
  post_grep::HookMetrics metrics;
};

// Appends the related-files block of the files that the request's matches
// (or, without matches, its text) name. Relative paths are taken from cwd;
// a path longer than the system's path limit is skipped.
EnrichedGrepOutput enrich_grep_output(const post_grep::PostGrepInput& request, const std::string& cwd,
                                      const LookupLimits& limits);

// The language of the first path whose extension is known.
std::optional<std::string> language_of_files(const std::vector<std::string>& paths);

// What the index tells of some files: one section per file found (at most
// max_lookup files), each "  <file>..." with its lines,
// the related files the sections name and the entries they show.
struct RelatedFiles {
  std::vector<std::string> sections;
  std::vector<std::string> files;
  RelationCounts counts;
};

// The block printed under a search: the heading, then each section on its
// own line; empty without sections.
std::string render_block(const std::vector<std::string>& sections);

// Looks files of one repository up in the kg.json of its work tree (or,
// where a linked worktree has none yet, of the main repository), as
// repo::readable_index_dir finds it. repo_dir is any directory of the work
// tree.
RelatedFiles related_files_for(const std::vector<std::string>& files, const std::string& repo_dir,
                               const LookupLimits& limits);

// The related-files text of one file: "\n" and its block, or "" when there
// is none.
std::string query_file(const std::string& file, const std::string& dir, const LookupLimits& limits);

}  // namespace kg_lookup
