#include "support/home.hpp"

#include "support/env.hpp"

namespace install {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env::non_empty("HOME")) return std::filesystem::path(*home);
  if (auto profile = env::non_empty("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

}  // namespace install

namespace telemetry {

std::filesystem::path quorvel_home() {
  if (auto dir = env::non_empty("QUORVEL_HOME")) return std::filesystem::path(*dir);
  if (auto home = install::home_dir()) return *home / ".quorvel";
  return ".quorvel";
}

}  // namespace telemetry
