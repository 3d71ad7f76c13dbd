// The questions one may ask a repository's graph (who calls this, what
// breaks if it changes, which tests cover the working tree's changes), as
// tools in one table: each tool's name, input and output schema, handler
// and renderer. The MCP server lists and calls them from it, and the
// commands take their flags from it; arguments are read through the input
// schema, so the server checks exactly what the schemas say.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks/kg_lookup_limits.hpp"

namespace query {

// A tool as the MCP server lists it and a command takes it.
struct ToolSpec {
  std::string name;         // "context", "impact", "changes", "related", "find_symbol"
  std::string title;
  std::string description;  // says plainly what it answers
  std::string summary;      // a few words for lists of the tools
  nlohmann::ordered_json input_schema;   // JSON Schema of the arguments object
  nlohmann::ordered_json output_schema;  // JSON Schema of the structured answer
  // As a command (`quorvel-code <name>`): the argument given as a word, and
  // the usage line; empty when the tool is no command.
  std::string command_word_argument;
  std::string command_usage;
};
const std::vector<ToolSpec>& tool_specs();
const ToolSpec* find_tool(std::string_view name);
// "context (…), impact (…), …": the tools and their summaries.
std::string tools_in_words();

// One answer: the structured JSON and its text form, or a failure. Any
// text that is not UTF-8 (a file's name) is shown with its bytes escaped.
struct ToolAnswer {
  int status = 0;                     // 0 answer; 1 unknown/ambiguous symbol or no index; 2 usage error
  nlohmann::ordered_json structured;  // the --json document (valid when status == 0)
  std::string text;                   // the text form (status 0); on failure the message, candidates included
};

struct WorkspaceOptions {
  // A long-lived caller (the MCP server): watch the indexed files'
  // directories to learn what changed instead of looking at every file.
  bool watch_files = false;
  kg_lookup::LookupLimits lookup;  // the related-files lookup's knobs
};

class Engine;

// Holds a repository's loaded index; reloads it when a build has replaced it;
// never reads a half-written one. Constructing one reads nothing.
class Workspace {
 public:
  explicit Workspace(std::filesystem::path repo_root, WorkspaceOptions options = {});  // the repository's top level
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  // Runs one tool with its JSON arguments (the MCP `arguments` object; the
  // commands build the same object from their flags), read through the
  // tool's input schema.
  ToolAnswer call(std::string_view tool, const nlohmann::json& arguments);

 private:
  std::filesystem::path root_;
  WorkspaceOptions options_;
  std::unique_ptr<Engine> engine_;  // made on first use
};

}  // namespace query
