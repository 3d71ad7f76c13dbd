// The program's version, set once by the build from the project version in
// CMakeLists.txt.
#pragma once

#include <string_view>

namespace version {

inline constexpr std::string_view kVersion = QUORVEL_VERSION;

}  // namespace version
