// Reading configuration from the environment. A value that is not valid
// UTF-8 counts as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace env {

std::optional<std::string> get(const char* name);
// Switches act only on the exact value "1".
bool is_on(const char* name);
// Set and not empty.
std::optional<std::string> non_empty(const char* name);
// An unsigned decimal count; unset or invalid gives the fallback.
uint64_t count_or(const char* name, uint64_t fallback);

}  // namespace env
