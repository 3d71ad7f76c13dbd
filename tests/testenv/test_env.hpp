// Helpers for tests that run the real program against real files, git
// repositories and a temporary home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"

namespace testenv {

namespace fs = std::filesystem;

// A fresh directory under /tmp (short, so socket paths fit), removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunSpec {
  std::vector<std::string> args;  // after the program path
  EnvChanges env;                 // on top of the test's environment
  std::optional<std::string> input;
  std::string cwd;
};

// Sets (a value) or removes (nullopt) environment variables of this process
// for one scope and restores the old values at its end.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvChanges& changes);
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(EnvChanges{{name, value}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  EnvChanges saved_;
};

// Runs the built quorvel-code binary.
process::Outcome run_cli(const RunSpec& spec);

// The environment of an isolated user: HOME and the cache under root, the
// agents' own directories at their defaults in it, daemon warm-up and
// migrations left as the caller sets them.
EnvChanges isolated_env(const fs::path& root);

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Runs git in dir and fails the test on error; returns standard output.
std::string git(const fs::path& dir, const std::vector<std::string>& args);
// git init with a user and one commit of the files present (if any).
void init_repo(const fs::path& dir);

// Whether this build runs under a sanitizer, whose allocator maps memory
// of its own: limits on a process's address space and figures of the memory
// it gives back mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The program under test: the one built beside the tests, or
// QUORVEL_TEST_BIN when set (the same tests run against another build of
// it: one under a sanitizer, or an older one to compare with).
std::string bin_path();

// What Python's TOML reader makes of each text, a leading byte-order mark
// skipped as Codex's reader skips it: the document as JSON (dates as text),
// or the reader's message.
std::vector<support::Result<json::Value>> read_toml(const std::vector<std::string>& texts);

// The processes of this user whose command line has `arg` as an argument and
// whose environment holds `env_entry` ("NAME=value"): how a test finds the
// detached children of the runs it made.
std::vector<int> processes_with(const std::string& arg, const std::string& env_entry);
// Returns once no such process is left (a hang is left to the test's
// time-out).
void wait_until_ended(const std::string& arg, const std::string& env_entry);

}  // namespace testenv
