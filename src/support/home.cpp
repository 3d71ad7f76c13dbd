#include "support/home.hpp"

#include "support/env.hpp"

namespace home {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

// The variable's directory, or <home>/<below> without it.
Result<fs::path> agent_dir(const char* variable, const fs::path& below) {
  if (auto dir = env::non_empty(variable)) {
    const fs::path path(*dir);
    if (path.is_relative()) {
      return Error(std::string(variable) + "=" + *dir + " is not an absolute path");
    }
    return path;
  }
  if (auto home = home_dir()) return *home / below;
  return Error(std::string(kNoHome));
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto dir = env::non_empty("HOME")) return fs::path(*dir);
  if (auto profile = env::non_empty("USERPROFILE")) return fs::path(*profile);
  return std::nullopt;
}

fs::path quorvel_home() {
  if (auto dir = env::non_empty("QUORVEL_HOME")) return fs::path(*dir);
  if (auto dir = home_dir()) return *dir / ".quorvel";
  return ".quorvel";
}

Result<fs::path> claude_config_dir() { return agent_dir("CLAUDE_CONFIG_DIR", ".claude"); }

Result<fs::path> claude_state_file() {
  auto dir = claude_config_dir();
  if (!dir) return dir;
  return (env::non_empty("CLAUDE_CONFIG_DIR") ? *dir : dir->parent_path()) / ".claude.json";
}

Result<fs::path> codex_home() {
  auto dir = agent_dir("CODEX_HOME", ".codex");
  if (!dir || !env::non_empty("CODEX_HOME")) return dir;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(*dir, ec);
  if (ec) return dir;
  return resolved;
}

}  // namespace home
