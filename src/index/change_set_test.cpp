/*
 * Checks how change sets are built in three ways: parse_name_status over hand-written
 * NUL-separated fields, compare_file_times over two maps of times, and git_diff_changes against a
 * real repository made in a temporary folder. A PATH that leads to no git shows that equal commits
 * never spawn it. describe renders a set as sorted added, modified and deleted paths, plus "
 * other" when the other-language flag is set, so the other and facts_only sets are never compared.
 */
#include "index/change_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/repo.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace change_set {
namespace {

// Sorting makes the text independent of the unordered sets' iteration order.
std::string describe(const ChangeSet& c) {
  const auto sorted = [](const std::unordered_set<std::string>& s) {
    std::vector<std::string> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& p : v) out += (out.empty() ? "" : ",") + p;
    return out;
  };
  return "A[" + sorted(c.added) + "] M[" + sorted(c.modified) + "] D[" + sorted(c.deleted) + "]" +
         (c.other_changed ? " other" : "");
}

// `git diff --name-status -z` output: "|" stands for the NUL after each field.
TEST(ChangeSet, NameStatusFields) {
  // A rename or a copy adds its new path and deletes its old one. .md files, README.md, Dockerfile
  // and makefile only set the flag. Paths under build/ or node_modules/, a .json file, upper-case
  // extensions and the T and U statuses count for nothing. One path may sit in two sets. The last
  // case's rename lacks its second path, so reading stops after a.py.
  const std::pair<std::string, const char*> cases[] = {
      {"M|pkg/a.py|A|b.py|D|c.py|", "A[b.py] M[pkg/a.py] D[c.py]"},
      {"R100|old.py|new.py|", "A[new.py] M[] D[old.py]"},
      {"R087|docs/x.md|docs/y.md|", "A[] M[] D[] other"},
      {"R100|notes.json|x.py|", "A[x.py] M[] D[]"},
      {"C075|src.py|copy.py|", "A[copy.py] M[] D[src.py]"},
      {"M|README.md|", "A[] M[] D[] other"},
      {"M|Dockerfile|", "A[] M[] D[] other"},
      {"M|makefile|", "A[] M[] D[] other"},
      {"M|build/Makefile.inc|", "A[] M[] D[]"},  // below an excluded directory
      {"M|node_modules/x.js|", "A[] M[] D[]"},
      {"D|web/app.TSX|M|data.json|", "A[] M[] D[]"},
      {"T|x.py|U|x.py|", "A[] M[] D[]"},
      {"", "A[] M[] D[]"},
      {"M|a.py|A|a.py|", "A[a.py] M[a.py] D[]"},
      {"A|d\xC3\xA9/\xC3\xA9.py|", "A[d\xC3\xA9/\xC3\xA9.py] M[] D[]"},
      {"M|X.PY|", "A[] M[] D[]"},
      // Names git would quote in its line form come as they are.
      {"M|back\\slash.py|M|q\"uote.py|M|t\tab.py|M|new\nline.py|M|bell\x07.py|",
       "A[] M[back\\slash.py,bell\x07.py,new\nline.py,q\"uote.py,t\tab.py] D[]"},
      {"M|a.py|R100|cut.py|", "A[] M[a.py] D[]"},  // output cut short
  };
  for (const auto& [fields, want] : cases) {
    std::string out = fields;
    // A NUL written inside these literals would end the C string early, so | stands in for it
    // until this swap.
    std::replace(out.begin(), out.end(), '|', '\0');
    EXPECT_EQ(describe(parse_name_status(out)), want) << fields;
  }
}

// b.py counts as modified even though its time went back: any difference of time is a change.
TEST(ChangeSet, FileTimes) {
  const manifest::FileTimes stored{{"a.py", 1.5}, {"b.py", 2.0}, {"c.py", 3.0}};
  const manifest::FileTimes current{{"a.py", 1.5}, {"b.py", 1.0}, {"d.py", 4.0}};
  EXPECT_EQ(describe(compare_file_times(stored, current)), "A[d.py] M[b.py] D[c.py]");
  EXPECT_EQ(describe(compare_file_times(stored, stored)), "A[] M[] D[]");
}

// first and second are the commits before and after one commit that modifies a.py, adds two new
// files and deletes gone.py.
TEST(ChangeSet, GitDiffBetweenCommits) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  testenv::write_file(repo / "a.py", "x = 1\n");
  testenv::write_file(repo / "gone.py", "y = 1\n");
  testenv::init_repo(repo);
  const std::string first = testenv::git(repo, {"rev-parse", "HEAD"});
  testenv::write_file(repo / "a.py", "x = 2\n");
  testenv::write_file(repo / "d\xC3\xA9j\xC3\xA0/n\xC3\xA9.py", "z = 1\n");
  // Names git quotes in its line form, with core.quotePath=false too.
  testenv::write_file(repo / "odd/b\\s\"q\tt\nn\x01c\x7f.py", "w = 1\n");
  // A .md file is not Python, so it shows only as the flag.
  testenv::write_file(repo / "odd/n\ne.md", "w\n");
  std::filesystem::remove(repo / "gone.py");
  testenv::git(repo, {"add", "-A"});
  testenv::git(repo, {"commit", "-qm", "change"});
  const std::string second = testenv::git(repo, {"rev-parse", "HEAD"});
  // a.py is changed on disk after the second commit. The diff compares commits only, so a.py stays
  // just modified.
  testenv::write_file(repo / "a.py", "uncommitted\n");  // invisible to git mode

  auto changes = git_diff_changes(repo.string(), std::string(text::trim(first)), std::string(text::trim(second)));
  ASSERT_TRUE(changes.ok()) << changes.error().chain();
  EXPECT_EQ(describe(*changes),
            "A[d\xC3\xA9j\xC3\xA0/n\xC3\xA9.py,odd/b\\s\"q\tt\nn\x01c\x7f.py] M[a.py] D[gone.py] other");

  // A revision the repository does not have makes git exit with 128, and the error carries git's
  // trimmed standard error.
  auto bad = git_diff_changes(repo.string(), "0123456789abcdef0123456789abcdef01234567", std::string(text::trim(second)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain().rfind("git diff returned 128: fatal: ", 0), 0u) << bad.error().chain();

  // A commit against itself changes nothing, and git need not be asked.
  testenv::ScopedEnv no_git("PATH", (repo / "no-such-dir").string());
  // PATH now leads nowhere, so this passes only if equal commits return before git is spawned.
  auto same = git_diff_changes(repo.string(), std::string(text::trim(second)), std::string(text::trim(second)));
  ASSERT_TRUE(same.ok()) << same.error().chain();
  EXPECT_EQ(describe(*same), "A[] M[] D[]");
}

// After init_repo, rev-parse --abbrev-ref HEAD must read exactly main, with no trailing newline. A
// missing folder, a folder that is not a repository and an empty root each give an error.
TEST(ChangeSet, GitOutputIsTrimmedOrAbsent) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  const auto branch = repo::git_output((dir / "r").string(), {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(branch.ok());
  EXPECT_EQ(*branch, "main");
  EXPECT_FALSE(repo::git_output((dir / "missing").string(), {"rev-parse", "HEAD"}).ok());
  EXPECT_FALSE(repo::git_output(dir.path().string(), {"rev-parse", "HEAD"}).ok());  // not a repository
  EXPECT_FALSE(repo::git_output("", {"rev-parse", "HEAD"}).ok());
}

}  // namespace
}  // namespace change_set
