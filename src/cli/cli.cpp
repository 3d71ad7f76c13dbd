/*
 * Finds the program path, preferring a non-empty environment override and then the running
 * executable's path, and the current directory as text. Each falls back to a fixed string when its
 * lookup fails.
 */
#include "cli/cli.hpp"

#include <filesystem>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace cli {

std::string resolve_cli_bin() {
  if (auto v = env::non_empty("QUORVEL_CLI_BIN")) return *v;
  if (auto exe = files::current_exe()) return text::decode_lossy(exe->string());
  return "quorvel-code";
}

std::string fallback_dir() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return text::decode_lossy(cwd.string());
}

}  // namespace cli
