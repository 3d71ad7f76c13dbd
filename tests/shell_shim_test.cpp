// The shell search shim as a user meets it: the rg and grep functions of
// ~/.zshenv in a real zsh, and the bash script reached through its rg and
// grep links, both run in an indexed repository against the plain tools.
// Whatever the search prints reaches the user byte for byte, standard error
// and the exit status stay the tool's, and only a found block is added.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "cli/global_infra.hpp"
#include "testenv/kg_fixture.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

constexpr std::string_view kHeading = "[Related files from dependency graph]";

const char* const kIndex = R"({
"app/core.py":{"dependencies":[{"file":"app/util.py","rel":"imports","entity":"util","confidence":0.95}]},
"app/util.py":{"dependents":[{"file":"app/core.py","rel":"imports","entity":"util","confidence":0.95}]}
})";

class ShellShimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::write_file(repo / "app/core.py", "import util\ndef run():\n    return util.needle()\n");
    testenv::write_file(repo / "app/util.py", "def needle():\n    return \"needle\"\n");
    testenv::write_file(repo / "data/blob.bin", std::string("needle\0\xFF\xFE raw\nneedle \xC3\x28\n", 24));
    testenv::write_file(repo / "data/blank.txt", "needle\n\n\n");
    testenv::make_indexed_repo(repo, kIndex);
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_symlink(testenv::bin_path(), bin / "quorvel-code");
    testenv::ScopedEnv env{{{"HOME", home.string()}, {"USERPROFILE", std::nullopt},
                            {"QUORVEL_CACHE_DIR", (tmp / "cache").string()}}};
    ASSERT_TRUE(global_infra::install_shell_shim().ok());
    // A second link to the script elsewhere on the search path: the bash
    // script must not take it for the real tool either.
    fs::create_directories(tmp / "other");
    fs::create_symlink(tmp / "cache/shim/_shim.sh", tmp / "other/rg");
  }

  testenv::EnvChanges env(const std::string& path) const {
    return {{"HOME", home.string()},
            {"ZDOTDIR", std::nullopt},
            {"QUORVEL_CACHE_DIR", (tmp / "cache").string()},
            {"PATH", path},
            {"LC_ALL", "C.UTF-8"},
            {"QUORVEL_SKIP_DAEMON_WARM", "1"},
            {"QUORVEL_SKIP_MIGRATIONS", std::nullopt},
            {"QUORVEL_TELEMETRY_DISABLED", "1"},
            {"QUORVEL_HOOK_TEST_MARKER", std::nullopt},
            {"_QUORVEL_INSIDE_SHIM", std::nullopt}};
  }

  std::string plain_path() const { return bin.string() + ":/usr/local/bin:/usr/bin:/bin"; }
  std::string shim_path() const {
    return (tmp / "cache/shim").string() + ":" + (tmp / "other").string() + ":" + plain_path();
  }

  process::Outcome run(const std::vector<std::string>& argv, const std::string& path) const {
    process::RunOptions opts;
    opts.cwd = repo.string();
    opts.env = env(path);
    opts.deadline = std::chrono::seconds(120);
    auto r = process::run(argv, opts);
    EXPECT_TRUE(r.ok());
    return r ? *r : process::Outcome{};
  }

  // The search through each road, and the plain tool.
  process::Outcome zsh(const std::string& cmd) const { return run({"zsh", "-c", cmd}, plain_path()); }
  process::Outcome bash_shim(const std::string& cmd) const { return run({"bash", "-c", cmd}, shim_path()); }
  process::Outcome plain(const std::string& cmd) const { return run({"bash", "-c", cmd}, plain_path()); }

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path bin = tmp / "bin";
  fs::path repo = tmp / "repo";
};

// The shim's output is the plain output, then, when the index knows the
// files, a line feed and the block.
void expect_like_plain(const process::Outcome& shim, const process::Outcome& plain, bool enriched,
                       const std::string& what) {
  EXPECT_EQ(shim.code, plain.code) << what;
  EXPECT_EQ(shim.err, plain.err) << what;
  ASSERT_TRUE(shim.out.starts_with(plain.out)) << what << "\nshim:  " << shim.out << "\nplain: " << plain.out;
  const std::string rest = shim.out.substr(plain.out.size());
  if (!enriched) {
    EXPECT_EQ(rest, "") << what;
    return;
  }
  EXPECT_TRUE(rest.starts_with("\n" + std::string(kHeading) + "\n")) << what << ": " << rest;
  EXPECT_TRUE(rest.ends_with("\n")) << what;
}

TEST_F(ShellShimRun, OutputAndStatusAreThePlainTools) {
  struct Case {
    std::string command;
    bool enriched;
  };
  const Case cases[] = {
      {"rg --sort path needle", true},
      {"grep -rn needle app", true},
      {"rg --sort path nothing-matches-this", false},
      {"grep -r nothing-matches-this app", false},
      {"rg x missing-dir", false},
      {"rg x missing-dir 2>/dev/null", false},
      {"grep x missing-file", false},
      {"rg -a needle data/blob.bin", false},
      {"grep -a needle data/blob.bin", false},
      {"grep -A2 needle data/blank.txt", false},
      {"rg -0 -l --sort path needle app", false},
      {"rg -c needle data/blank.txt", false},
  };
  for (const auto& c : cases) {
    const auto want = plain(c.command);
    expect_like_plain(zsh(c.command), want, c.enriched, "zsh: " + c.command);
    expect_like_plain(bash_shim(c.command), want, c.enriched, "bash: " + c.command);
  }
  // The error case shows nothing at all once standard error is discarded.
  const auto silent = zsh("rg x missing-dir 2>/dev/null");
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  EXPECT_EQ(silent.code, 2);
}

// grep -r from the top of a repository reaches its index, whose graph file
// is one huge line: both shims leave out the lines of the index, as rg-shim
// does, and still add the block, though what they print is the shorter.
TEST_F(ShellShimRun, IndexLinesLeaveAndTheBlockStays) {
  testenv::write_file(repo / ".git/quorvel-code/kg.graph.json",
                      R"({"v":1,"nodes":[["app/util.py:needle",{"code":")" + std::string(200000, 'x') + R"(needle"}]]})");
  for (const std::string command : {"grep -rn needle .", "grep -rn needle", "rg -n -uu --sort path needle"}) {
    const auto search = plain(command);
    ASSERT_NE(search.out.find("kg.graph.json"), std::string::npos) << command << ": the index is searched";
    process::Outcome want = search;
    want.out.clear();
    for (size_t at = 0; at < search.out.size();) {
      const size_t end = std::min(search.out.find('\n', at), search.out.size() - 1) + 1;
      const std::string line = search.out.substr(at, end - at);
      if (line.find(".git/quorvel-code/") == std::string::npos) want.out += line;
      at = end;
    }
    expect_like_plain(zsh(command), want, true, "zsh: " + command);
    expect_like_plain(bash_shim(command), want, true, "bash: " + command);
  }
}

// A machine set up by an earlier version keeps its older functions and
// script until the next start-up, which brings both to this version's text.
TEST_F(ShellShimRun, AnOlderInstallIsRefreshedAtStartUp) {
  const std::string block(global_infra::zshenv_block());
  const std::string older = std::string(global_infra::kZshenvBegin) + "\n# an older body\n" +
                            std::string(global_infra::kZshenvEnd);
  testenv::write_file(home / ".zshenv", "export A=1\n\n" + older + "\nexport B=2");
  testenv::write_file(tmp / "cache/shim/_shim.sh", "#!/usr/bin/env bash\n# an older script\n");
  testenv::write_file(tmp / "cache/state.json", R"({"schemaVersion":3,"enabledRepos":[]})");
  auto started = run({(bin / "quorvel-code").string(), "query", "app/core.py"}, plain_path());
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(testenv::read_file(home / ".zshenv"), "export A=1\n\n" + block + "\nexport B=2");
  EXPECT_EQ(testenv::read_file(tmp / "cache/shim/_shim.sh"), global_infra::shim_script());
  EXPECT_NE(zsh("grep -rn needle app").out.find(kHeading), std::string::npos);
}

TEST_F(ShellShimRun, FailingOrMissingRgShimGivesThePlainOutputOnce) {
  fs::create_directories(tmp / "broken");
  testenv::write_file(tmp / "broken/quorvel-code", "#!/bin/sh\ncat >/dev/null\nprintf 'half a block'\nexit 9\n");
  fs::permissions(tmp / "broken/quorvel-code", fs::perms::owner_all);
  fs::create_directories(tmp / "none");
  const std::string broken = (tmp / "broken").string() + ":/usr/local/bin:/usr/bin:/bin";
  const std::string missing = "/usr/local/bin:/usr/bin:/bin";
  const std::string commands[] = {"rg --sort path needle", "rg x missing-dir", "grep -c needle data/blank.txt"};
  for (const auto& cmd : commands) {
    const auto want = plain(cmd);
    for (const auto& path : {broken, missing}) {
      expect_like_plain(run({"zsh", "-c", cmd}, path), want, false, "zsh " + path + ": " + cmd);
      const std::string shims = (tmp / "cache/shim").string() + ":" + path;
      expect_like_plain(run({"bash", "-c", cmd}, shims), want, false, "bash " + path + ": " + cmd);
    }
  }
}

TEST_F(ShellShimRun, ZshFunctionLeavesTheCallersShellAlone) {
  // The loop variable is the function's own; inside a shim the tool is plain.
  const auto r = zsh("d=mine; rg needle >/dev/null; print -r -- $d; _QUORVEL_INSIDE_SHIM=1 rg --sort path needle");
  EXPECT_EQ(r.out, "mine\n" + plain("rg --sort path needle").out);
  // errexit does not swallow the output of a failing search.
  const auto e = zsh("set -e; rg --sort path needle app missing-dir 2>/dev/null; echo not reached");
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(e.out.starts_with(plain("rg --sort path needle app missing-dir 2>/dev/null").out)) << e.out;
  EXPECT_EQ(e.out.find("not reached"), std::string::npos);
}

// Reads from fd until the text holds want, or EOF. Gives up only after a
// generous guard so that a shim that holds the output back fails instead of
// hanging the run.
std::string read_until(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(ShellShimRun, ToolFedThroughAPipeStreams) {
  const std::string roads[][2] = {{"zsh", plain_path()}, {"bash", shim_path()}};
  for (const auto& [shell, path] : roads) {
    for (const std::string tool : {"grep", "rg"}) {
      testenv::ScopedEnv scoped(env(path));
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      process::DetachedOptions opts;
      opts.cwd = repo.string();
      opts.stdin_pipe = true;
      opts.stdout_fd = out[1];
      auto in = process::spawn_detached({shell, "-c", tool + " --line-buffered x"}, opts);
      ::close(out[1]);
      ASSERT_TRUE(in.ok());
      // The first match comes through while the input is still open.
      ASSERT_TRUE(::write(*in, "x1\nno\n", 6) == 6);
      EXPECT_EQ(read_until(out[0], "x1\n"), "x1\n") << shell << " " << tool;
      ASSERT_TRUE(::write(*in, "x2\n", 3) == 3);
      ::close(*in);
      EXPECT_EQ(read_until(out[0], "\xFF"), "x2\n") << shell << " " << tool;
      ::close(out[0]);
    }
  }
}

}  // namespace
