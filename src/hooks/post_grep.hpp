// The records every search road hands to the grep-output enrichment: what was
// searched, what the search printed, and the outcome counts that come back.
// The post-grep command reads the same request from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace post_grep {

// One search hit: the file as printed, optionally its line number and text.
struct GrepMatch {
  std::string path;
  std::optional<uint32_t> line_num;
  std::optional<std::string> line_text;
  friend bool operator==(const GrepMatch&, const GrepMatch&) = default;
};

struct PostGrepInputInput {
  std::optional<std::string> path;
  std::optional<std::string> pattern;
  std::optional<std::string> include;
};

struct PostGrepInputOutput {
  std::optional<std::string> title;
  std::optional<std::vector<GrepMatch>> matches;  // absent differs from empty
  std::optional<std::string> text;
  std::optional<json::Value> metadata;  // opaque; null counts as absent
};

struct PostGrepInput {
  std::optional<PostGrepInputInput> input;
  std::optional<PostGrepInputOutput> output;
};

// The outcome of one enrichment, printed as "metrics" and passed to usage
// telemetry.
struct HookMetrics {
  std::optional<std::string> repo_language;
  uint64_t files_surfaced = 0;
  uint64_t relationship_callers = 0;
  uint64_t relationship_callees = 0;
  uint64_t relationship_imports = 0;
  bool kg_applied = false;
};

// Reads one request document. Unknown keys are ignored and null counts as
// absent; a repeated key, a value of the wrong kind or a match without
// "path" make the document unreadable, with a positioned message.
support::Result<PostGrepInput> read_post_grep_input(std::string_view text);

// Appends the written form of a hit: "path", then "lineNum" and "lineText"
// when present.
void append_grep_match(std::string& out, const GrepMatch& match);

// Appends the "metrics" object: kg_applied, the four counts, then
// repo_language only when known.
void append_metrics(std::string& out, const HookMetrics& metrics);

}  // namespace post_grep
