// The related-file lookup: a search request in, what the kg.json of each
// searched file's repository holds about it out, as sections (kg_lookup_sections.hpp)
// that related_block renders. Every road of the agent hooks, the shell shim,
// post-grep and query comes through here. Nothing here fails: every problem
// makes the result smaller or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hooks/kg_lookup_sections.hpp"
#include "hooks/kg_lookup_limits.hpp"

namespace kg_lookup {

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

struct LookupResult {
  std::vector<Section> sections;           // by repository (in order of first mention), then by file
  std::vector<std::string> related_files;  // named by the sections, each once, in order
  HookMetrics metrics;                     // kg_applied: there is a section
};

// Looks up the files that the request's matches (or, without matches, its
// text) name, each in the indexed work tree it lies in. A path longer than
// the system's path limit is skipped.
LookupResult look_up(const SearchRequest& request, const LookupLimits& limits);

// The sections of files of the repository at dir (any directory of its work
// tree), from the kg.json that repo::readable_index_dir finds: a linked
// worktree's own once it has one. Relative files are taken from the top level.
std::vector<Section> sections_for(const std::vector<std::string>& files, const std::string& dir,
                                  const LookupLimits& limits);

// The language of the first path whose extension is known.
std::optional<std::string> language_of_files(const std::vector<std::string>& paths);

}  // namespace kg_lookup
