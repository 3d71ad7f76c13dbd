// The related-file lookup: finds searched files in their repository's
// kg.json and turns what the index holds about them into a
// "[Related files from dependency graph]" block, appended to a search
// result. Every road of the agent hooks, the shell shim, post-grep and query
// comes through here. Nothing here fails: every problem makes the block
// smaller or absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/kg_lines.hpp"
#include "hooks/kg_lookup_keys.hpp"
#include "hooks/lookup_limits.hpp"
#include "support/error.hpp"

namespace kg_lookup {

inline constexpr std::string_view kHeading = "[Related files from dependency graph]";

// One search hit: the file as printed, optionally its line number and text.
struct GrepMatch {
  std::string path;
  std::optional<uint32_t> line_num;
  std::optional<std::string> line_text;
  friend bool operator==(const GrepMatch&, const GrepMatch&) = default;
};

// What a search found, as each road hands it to the lookup.
struct SearchRequest {
  std::optional<std::vector<GrepMatch>> matches;  // absent, not empty: the paths are read from the text
  std::string text;                               // what the search printed
  std::string cwd;                                // relative paths are taken from here
};

// The outcome of one lookup, printed as "metrics" and passed to usage
// telemetry.
struct HookMetrics {
  std::optional<std::string> repo_language;
  uint64_t files_surfaced = 0;
  uint64_t relationship_callers = 0;
  uint64_t relationship_callees = 0;
  uint64_t relationship_imports = 0;
  bool kg_applied = false;
};

// The enrichment result: the request's text with the block appended (or
// unchanged), the block's sections, the related files they name, and the
// outcome counts.
struct EnrichedGrepOutput {
  std::string text;
  std::vector<std::string> sections;
  std::vector<std::string> related_files;
  bool kg_applied = false;
  HookMetrics metrics;
};

// Appends the related-files block of the files that the request's matches
// (or, without matches, its text) name. A path longer than the system's path
// limit is skipped.
EnrichedGrepOutput enrich_grep_output(const SearchRequest& request, const LookupLimits& limits);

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
