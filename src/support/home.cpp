#include "support/home.hpp"

#include "support/env.hpp"

namespace home {

std::optional<std::filesystem::path> home_dir() {
  if (auto dir = env::non_empty("HOME")) return std::filesystem::path(*dir);
  if (auto profile = env::non_empty("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

std::filesystem::path quorvel_home() {
  if (auto dir = env::non_empty("QUORVEL_HOME")) return std::filesystem::path(*dir);
  if (auto dir = home_dir()) return *dir / ".quorvel";
  return ".quorvel";
}

}  // namespace home
