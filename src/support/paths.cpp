#include "support/paths.hpp"

#include <unistd.h>

#include "support/env.hpp"
#include "support/files.hpp"

namespace paths {

std::filesystem::path cache_dir() {
  // An empty value counts as unset: it would make every cache file relative
  // to the current directory, which is often a repository.
  if (auto dir = env::non_empty("QUORVEL_CACHE_DIR")) return std::filesystem::path(*dir);
  const std::string home = env::get("HOME").value_or("");
  return std::filesystem::path(home) / ".cache" / "quorvel-code";
}

std::filesystem::path shim_path(std::string_view name) { return cache_dir() / "shim" / std::string(name); }

support::Status atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = files::with_extension(path, "json.tmp-" + std::to_string(::getpid()));
  return files::replace_file(path, bytes, temp);
}

}  // namespace paths
