/*
 * Checks read_head_names against git itself over a range of repository layouts. Each case builds
 * its layout in a fresh directory, asks git for the commit and the branch's short name, and then
 * compares with the file-only reader. That reader must give an answer exactly where the case says
 * files suffice. Where it does, a second read with PATH pointing at a missing directory must still
 * succeed, which shows no git process was needed.
 */
#include "support/repo_head.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// What git names HEAD in dir, as `git rev-parse HEAD --abbrev-ref HEAD`
// prints it (each question alone where that fails).
repo_head::HeadNames names_by_git(const fs::path& dir) {
  // Left empty when both questions fail, so outside a repository both members stay nullopt,
  // matching the empty HeadNames that read_head_names returns there.
  repo_head::HeadNames names;
  const auto ask = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto out = repo::git_output(dir.string(), args);
    if (!out) return std::nullopt;
    return *out;
  };
  // One run prints the commit and then the short name on two lines; when HEAD has no commit yet
  // that run fails, so each question is then asked alone.
  if (auto both = ask({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"})) {
    const auto lines = text::split(*both, '\n');
    // Only an output of exactly two lines is taken as both answers; anything else falls through to
    // the separate questions.
    if (lines.size() == 2) return {std::string(text::trim(lines[0])), std::string(text::trim(lines[1]))};
  }
  names.commit = ask({"rev-parse", "HEAD"});
  names.branch = ask({"rev-parse", "--abbrev-ref", "HEAD"});
  return names;
}

TEST(RepoHead, NamesAsGitDoesFromItsFiles) {
  testenv::TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // the layout, below a directory of its own; the start
    bool from_files;  // answered without git
  };
  const Case cases[] = {
      {"branch with a loose ref", [](const fs::path& d) { testenv::init_repo(d); return d; }, true},
      {"below the top level",
       [](const fs::path& d) {
         testenv::init_repo(d);
         fs::create_directories(d / "src/pkg");
         return d / "src/pkg";
       },
       true},
      {"branch with a packed ref",
       [](const fs::path& d) {
         testenv::init_repo(d);
         testenv::git(d, {"pack-refs", "--all"});
         return d;
       },
       true},
      {"detached",
       [](const fs::path& d) {
         testenv::init_repo(d);
         testenv::git(d, {"checkout", "-q", "--detach"});
         return d;
       },
       true},
      {"linked worktree on a branch of its own",
       [](const fs::path& d) {
         // The worktree's HEAD names its own branch "side", while the refs it resolves through
         // live in the main repository's common directory.
         testenv::init_repo(d / "main");
         testenv::git(d / "main", {"worktree", "add", "-q", "-b", "side", (d / "wt").string()});
         return d / "wt";
       },
       true},
      {"a tag of the branch's name",
       [](const fs::path& d) {
         testenv::init_repo(d);
         // A tag with the branch's name makes the short name ambiguous, so the reader must decline
         // rather than print the bare name.
         testenv::git(d, {"tag", "main"});
         return d;
       },
       false},
      {"a packed tag of the branch's name",
       [](const fs::path& d) {
         testenv::init_repo(d);
         testenv::git(d, {"tag", "main"});
         // With the tag packed there is no loose file for it, so the ambiguity is only found by
         // scanning packed-refs.
         testenv::git(d, {"pack-refs", "--all"});
         return d;
       },
       false},
      {"no commit yet",
       [](const fs::path& d) {
         fs::create_directories(d);
         // HEAD names a branch whose ref does not exist yet, so head_from_files finds no commit
         // and git must be asked.
         testenv::git(d, {"init", "-q"});
         return d;
       },
       false},
      {"no repository", [](const fs::path& d) { fs::create_directories(d); return d; }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own directory, case0, case1 and so on, so no layout sees another's files.
    const fs::path start = c.make(dir / ("case" + std::to_string(n++)));
    const repo_head::HeadNames want = names_by_git(start);
    const auto got = repo_head::read_head_names(start);
    // ASSERT stops at the first case whose need for git differs, since the comparisons after it
    // would be meaningless.
    ASSERT_EQ(got.has_value(), c.from_files) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->commit, want.commit) << c.name;
    EXPECT_EQ(got->branch, want.branch) << c.name;
    // Read from the files: no git to start.
    testenv::ScopedEnv no_git("PATH", (dir / "no-such-dir").string());
    EXPECT_TRUE(repo_head::read_head_names(start).has_value()) << c.name;
  }
}

}  // namespace
