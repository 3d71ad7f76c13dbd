// The questions one may ask a repository's graph (who calls this, what
// breaks if it changes, which tests cover the working tree's changes), as
// tools: one entry point that the commands and the MCP server both go
// through, so that each answer is the same data rendered at the edge.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace query {

// A tool's description, as the MCP server lists it (the commands ignore it).
struct ToolSpec {
  std::string name;         // "context", "impact", "changes", "related", "find_symbol"
  std::string title;
  std::string description;  // says plainly what it answers
  nlohmann::ordered_json input_schema;   // JSON Schema of the arguments object
  nlohmann::ordered_json output_schema;  // JSON Schema of the structured answer
};
const std::vector<ToolSpec>& tool_specs();

// One answer: the structured JSON and its text form, or a failure.
struct ToolAnswer {
  int status = 0;                     // 0 answer; 1 unknown/ambiguous symbol or no index; 2 usage error
  nlohmann::ordered_json structured;  // the --json document (valid when status == 0)
  std::string text;                   // the text form (status 0); on failure the message, candidates included
};

class Engine;

// Holds a repository's loaded index; reloads it when a build has replaced it;
// never reads a half-written one. Constructing one reads nothing.
class Workspace {
 public:
  explicit Workspace(std::filesystem::path repo_root);  // the repository's top level
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  // Runs one tool with its JSON arguments (the MCP `arguments` object; the
  // commands build the same object from their flags). Arguments:
  // context {symbol, limit}; impact {target, direction, depth, limit};
  // changes {staged, base, limit}; related {paths}; find_symbol {query, limit}.
  ToolAnswer call(std::string_view tool, const nlohmann::json& arguments);

 private:
  std::filesystem::path root_;
  std::unique_ptr<Engine> engine_;  // loaded on first use
};

}  // namespace query
