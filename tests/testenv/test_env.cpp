/*
 * Test helpers that make temporary directories, change environment variables for one scope, run
 * the program, git or python3 as children through process::run, and find leftover processes
 * through /proc. ScopedEnv saves each old value before it changes it and restores them in reverse.
 * read_toml writes each text to its own file and reads back one JSON line per file from a python3
 * child. processes_with is polled by wait_until_ended until no match is left.
 */
#include "testenv/test_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/text.hpp"

namespace testenv {

namespace {
// Like the program, the tests ignore SIGPIPE: feeding input to a child that
// exits without reading it must fail the write, not end the test run.
const bool kSigpipeIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}  // namespace

TempDir::TempDir() {
  // mkdtemp fills in the six X characters of this writable array in place; abort is used because a
  // constructor has no error to return.
  char pattern[] = "/tmp/qct.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) std::abort();
  // canonical gives the fully resolved path of the new directory.
  path_ = fs::canonical(made);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const EnvChanges& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // The old value is saved before the change, so the destructor can put it back.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse handles a name listed twice: with X unset and changes {X=1},{X=2}, saved_
  // is [(X,none),(X,"1")], so X is set to 1 and then unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::string bin_path() {
  const char* other = std::getenv("QUORVEL_TEST_BIN");
  // An empty QUORVEL_TEST_BIN counts as unset.
  return other != nullptr && *other != '\0' ? other : QUORVEL_BIN;
}

process::Outcome run_cli(const RunSpec& spec) {
  std::vector<std::string> argv{bin_path()};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  process::RunOptions opts;
  opts.env = spec.env;
  opts.input = spec.input;
  opts.cwd = spec.cwd;
  opts.deadline = std::chrono::seconds(60);
  auto r = process::run(argv, opts);
  // A child that cannot be started fails the test but still returns an empty Outcome, so the
  // caller goes on.
  if (!r) {
    ADD_FAILURE() << "cannot run " << bin_path() << ": " << r.error().chain();
    return {};
  }
  return std::move(r).value();
}

EnvChanges isolated_env(const fs::path& root) {
  // The other variables are removed so that values from the runner's own environment do not reach
  // the program.
  return {{"HOME", (root / "home").string()},
          {"QUORVEL_CACHE_DIR", (root / "cache").string()},
          {"USERPROFILE", std::nullopt},
          {"CLAUDE_CONFIG_DIR", std::nullopt},
          {"CODEX_HOME", std::nullopt},
          {"QUORVEL_HOME", std::nullopt},
          {"QUORVEL_CONNECTOR_CONFIG", std::nullopt},
          {"QUORVEL_CLI_BIN", std::nullopt}};
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  // These settings let commits succeed without any user git configuration or signing.
  std::vector<std::string> argv{"git", "-c", "user.name=Test", "-c", "user.email=test@example.com",
                                "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions opts;
  opts.cwd = dir.string();
  auto r = process::run(argv, opts);
  if (!r || !r->success()) {
    ADD_FAILURE() << "git failed in " << dir << ": " << (r ? r->err : r.error().chain());
    return {};
  }
  return r->out;
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  git(dir, {"add", "-A"});
  // --allow-empty lets the commit succeed in a directory with no files.
  git(dir, {"commit", "-q", "--allow-empty", "-m", "initial"});
}

std::vector<support::Result<json::Value>> read_toml(const std::vector<std::string>& texts) {
  TempDir dir;
  // utf-8-sig drops a leading byte-order mark, default=str turns dates into text, and every file
  // prints exactly one line.
  std::vector<std::string> argv{"python3", "-c", R"(
import json, sys, tomllib
for p in sys.argv[1:]:
    try:
        with open(p, 'rb') as f:
            print(json.dumps({'toml': tomllib.loads(f.read().decode('utf-8-sig'))}, default=str))
    except Exception as e:
        print(json.dumps({'error': str(e)}))
)"};
  for (size_t i = 0; i < texts.size(); ++i) {
    // Numbered names keep argument order, so output line i answers texts[i].
    const fs::path p = dir / ("c" + std::to_string(i) + ".toml");
    write_file(p, texts[i]);
    argv.push_back(p.string());
  }
  std::vector<support::Result<json::Value>> out;
  auto run = process::run(argv);
  if (!run || !run->success()) {
    ADD_FAILURE() << "python3 and tomllib are needed: " << (run ? run->err : run.error().chain());
    return out;
  }
  for (const auto line : text::split(run->out, '\n')) {
    if (line.empty()) continue;
    auto reply = json::parse(line);
    if (!reply) {
      // A line that is not JSON becomes an error entry.
      out.push_back(reply.error());
    } else if (reply->root.contains("toml")) {
      out.push_back(std::move(reply->root["toml"]));
    } else {
      out.push_back(support::Error(reply->root["error"].get<std::string>()));
    }
  }
  EXPECT_EQ(out.size(), texts.size());
  return out;
}

namespace {
// The NUL-separated pieces of a /proc file; empty when it cannot be read
// (the process has ended, or is a zombie).
std::vector<std::string> proc_strings(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string piece;
  while (std::getline(in, piece, '\0')) out.push_back(piece);
  return out;
}
}  // namespace

std::vector<int> processes_with(const std::string& arg, const std::string& env_entry) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are process directories.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = proc_strings(entry.path() / "cmdline");
    // The whole argument must match exactly, not a part of it.
    if (std::find(args.begin(), args.end(), arg) == args.end()) continue;
    const auto env = proc_strings(entry.path() / "environ");
    if (std::find(env.begin(), env.end(), env_entry) == env.end()) continue;
    // A process that ends between the reads gives empty pieces and is skipped before this point.
    found.push_back(std::stoi(name));
  }
  return found;
}

void wait_until_ended(const std::string& arg, const std::string& env_entry) {
  while (!processes_with(arg, env_entry).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace testenv
