// post-grep's request, read from the JSON a tool integration sends: what it
// searched ("input") and what the search printed ("output"). Only the
// post-grep command reads it, and hands the lookup the search request inside;
// the JSON forms of a hit and of the metrics that the commands print are
// written here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/kg_lookup.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace post_grep {

// "input": what was searched.
struct SearchInput {
  std::optional<std::string> path;
  std::optional<std::string> pattern;
  std::optional<std::string> include;
};

// "output": what the search printed.
struct SearchOutput {
  std::optional<std::string> title;
  std::optional<std::vector<kg_lookup::GrepMatch>> matches;  // absent differs from empty
  std::optional<std::string> text;
  std::optional<json::Value> metadata;  // opaque; null counts as absent
};

struct PostGrepRequest {
  std::optional<SearchInput> input;
  std::optional<SearchOutput> output;
};

// Reads one request document. Unknown keys are ignored and null counts as
// absent; a repeated key, a value of the wrong kind or a match without
// "path" make the document unreadable, with a positioned message.
support::Result<PostGrepRequest> read_post_grep_request(std::string_view text);

// Appends the written form of a hit: "path", then "lineNum" and "lineText"
// when present.
void append_grep_match(std::string& out, const kg_lookup::GrepMatch& match);

// Appends the "metrics" object: kg_applied, the four counts, then
// repo_language only when known.
void append_metrics(std::string& out, const kg_lookup::HookMetrics& metrics);

}  // namespace post_grep
