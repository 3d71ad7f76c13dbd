// `quorvel-code context`, `impact` and `changes`: questions to the
// repository's graph, answered as text or, with --json, as the MCP tools
// answer them (query_tools.hpp).
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

CommandResult cmd_context(const std::vector<std::string>& args);
CommandResult cmd_impact(const std::vector<std::string>& args);
CommandResult cmd_changes(const std::vector<std::string>& args);

}  // namespace cli
