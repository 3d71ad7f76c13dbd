// What the command front ends find out about where they run: the program
// path written into hooks and the directory a request falls back to.
#pragma once

#include <string>

namespace cli {

// QUORVEL_CLI_BIN when set and non-empty, else the running executable's
// path, else "quorvel-code".
std::string resolve_cli_bin();

// The current directory as text (invalid UTF-8 replaced), "." when unknown.
std::string fallback_dir();

}  // namespace cli
