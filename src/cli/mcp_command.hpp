// The `mcp` command: the MCP server over standard input and output, for the
// repository of the working directory or the enabled one --repo names.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

CommandResult cmd_mcp(const std::vector<std::string>& args);

}  // namespace cli
