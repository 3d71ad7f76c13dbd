#include "query/query_tools.hpp"

namespace query {

class Engine {};

const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> out;
    for (const char* name : {"context", "impact", "changes", "related", "find_symbol"}) {
      ToolSpec s;
      s.name = name;
      s.title = name;
      s.input_schema = {{"type", "object"}, {"properties", nlohmann::ordered_json::object()}};
      s.output_schema = {{"type", "object"}};
      out.push_back(std::move(s));
    }
    return out;
  }();
  return specs;
}

Workspace::Workspace(std::filesystem::path repo_root) : root_(std::move(repo_root)) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

ToolAnswer Workspace::call(std::string_view tool, const nlohmann::json&) {
  ToolAnswer a;
  a.status = 2;
  a.text = "unknown tool: " + std::string(tool);
  return a;
}

}  // namespace query
