/*
 * Gives the directory the agents' settings live below: HOME before USERPROFILE, and none when
 * neither holds a value.
 */
#include "cli/install.hpp"

#include "support/env.hpp"

namespace install {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env::non_empty("HOME")) return std::filesystem::path(*home);
  if (auto profile = env::non_empty("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

}  // namespace install
