/*
 * Finds the per-user cache directory from QUORVEL_CACHE_DIR or HOME and vets it before processes
 * share it. checked_cache_dir first rejects an unset or relative location, then, when asked, makes
 * it through make_cache_dir, and only after that stats it and checks its kind, owner and write
 * bits in that order. atomic_write replaces a file through a temporary sibling named after the
 * process.
 */
#include "support/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/env.hpp"
#include "support/files.hpp"

namespace paths {

using support::Error;

std::filesystem::path cache_dir() {
  // An empty value counts as unset: it would make every cache file relative
  // to the current directory, which is often a repository.
  if (auto dir = env::non_empty("QUORVEL_CACHE_DIR")) return std::filesystem::path(*dir);
  // An unset or empty HOME gives "", so the result is the relative path .cache/quorvel-code, which
  // checked_cache_dir refuses.
  const std::string home = env::get("HOME").value_or("");
  return std::filesystem::path(home) / ".cache" / "quorvel-code";
}

support::Result<std::filesystem::path> checked_cache_dir(bool create) {
  const std::filesystem::path dir = cache_dir();
  // Tested before the absolute-path check so that both variables unset or empty, such as
  // QUORVEL_CACHE_DIR="" with HOME="", get this message instead of the relative-path one.
  if (!env::non_empty("QUORVEL_CACHE_DIR") && env::get("HOME").value_or("").empty()) {
    return Error("no cache directory: HOME and QUORVEL_CACHE_DIR are both unset (set one of them)");
  }
  if (!dir.is_absolute()) {
    return Error("the cache directory " + dir.string() +
                 " is not an absolute path (set QUORVEL_CACHE_DIR or HOME to an absolute path)");
  }
  if (create) {
    if (auto made = make_cache_dir(); !made) return std::move(made).error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Without create a missing directory is accepted and nothing is made; with create it was just
    // made, so ENOENT here is an error.
    if (errno == ENOENT && !create) return dir;  // made private by whoever needs it first
    return Error(support::errno_text(errno)).context("the cache directory " + dir.string());
  }
  if (!S_ISDIR(st.st_mode)) return Error("the cache directory " + dir.string() + " is not a directory");
  // Compared with the effective uid, the one that would own files this process creates there.
  if (st.st_uid != ::geteuid()) {
    return Error("the cache directory " + dir.string() + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + "); refusing to use it");
  }
  // Any group or other write bit refuses the directory: 0770 and 0777 fail, 0755 passes; the mode
  // is printed as four octal digits, such as 0770.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return Error("the cache directory " + dir.string() + " is writable by other users (mode " + mode +
                 "); refusing to use it (chmod go-w " + dir.string() + ")");
  }
  return dir;
}

support::Status make_cache_dir() {
  const std::filesystem::path dir = cache_dir();
  // A relative cache directory is left alone and reported as success, so callers that create first
  // still reach checked_cache_dir's own error.
  if (!dir.is_absolute()) return {};
  if (auto made = files::create_private_dirs(dir); !made) {
    return std::move(made).error().context("creating the cache directory " + dir.string());
  }
  return {};
}

std::filesystem::path shim_path(std::string_view name) { return cache_dir() / "shim" / std::string(name); }

support::Status atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  // The pid in the temporary's name keeps two processes replacing the same file from writing into
  // the same temporary.
  const auto temp = files::with_extension(path, "json.tmp-" + std::to_string(::getpid()));
  return files::replace_file(path, bytes, temp);
}

}  // namespace paths
