#include "index/change_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/repo.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace incremental {
namespace {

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

TEST(ChangeSet, NameStatusLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"M\tpkg/a.py\nA\tb.py\nD\tc.py\n", "A[b.py] M[pkg/a.py] D[c.py]"},
      {"R100\told.py\tnew.py\n", "A[new.py] M[] D[old.py]"},
      {"R087\tdocs/x.md\tdocs/y.md\n", "A[] M[] D[] other"},
      {"R100\tnotes.json\tx.py\n", "A[x.py] M[] D[]"},
      {"C075\tsrc.py\tcopy.py\n", "A[copy.py] M[] D[src.py]"},
      {"M\tREADME.md\n", "A[] M[] D[] other"},
      {"M\tDockerfile\n", "A[] M[] D[] other"},
      {"M\tbuild/Makefile.inc\n", "A[] M[] D[] other"},
      {"D\tweb/app.TSX\n", "A[] M[] D[] other"},
      {"M\tmakefile\nM\tdata.json\n", "A[] M[] D[]"},
      {"T\tx.py\nU\tx.py\nR100\tx.py\n", "A[] M[] D[]"},
      {"", "A[] M[] D[]"},
      {"no tab here\n  \n\r\n", "A[] M[] D[]"},
      {"M\ta.py\r\nA\ta.py\n", "A[a.py] M[a.py] D[]"},
      {"M\t\"q\\303\\251.py\"\n", "A[] M[] D[]"},  // a quoted path is not taken apart
      {"A\td\xC3\xA9/\xC3\xA9.py\n", "A[d\xC3\xA9/\xC3\xA9.py] M[] D[]"},
      {"M\tX.PY\n", "A[] M[] D[]"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(describe(parse_name_status(out)), want) << out;
}

TEST(ChangeSet, MultiLanguageSources) {
  const std::pair<const char*, bool> cases[] = {
      {"a.pyx", true},          {"x/b.PXD", true},           {"lib.c", true},          {"include/x.HPP", true},
      {"main.go", true},        {"web/app.tsx", true},       {"a.cjs", true},          {"README.md", true},
      {"notes.txt", true},      {"setup.cfg", true},         {"ci.yaml", true},        {"pyproject.toml", true},
      {"rules.mk", true},       {"run.sh", true},            {"conf.fish", true},      {"Dockerfile", true},
      {"x/Dockerfile.dev", true}, {"x/Makefile", true},      {"GNUmakefile.in", true}, {"api.dockerfile", true},
      {".dockerfile", true},    {"a.py", false},             {"a.md.py", false},       {"makefile", false},
      {"dockerfile", false},    {"Dockerfiles", false},      {"data.json", false},     {"x/Makefile/a.json", false},
      {"Dockerfile/x.py", false}, {"a.pyc", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_multilang_source(path), want) << path;
}

TEST(ChangeSet, FileTimes) {
  const FileTimes stored{{"a.py", 1.5}, {"b.py", 2.0}, {"c.py", 3.0}};
  const FileTimes current{{"a.py", 1.5}, {"b.py", 1.0}, {"d.py", 4.0}};
  EXPECT_EQ(describe(compare_file_times(stored, current)), "A[d.py] M[b.py] D[c.py]");
  EXPECT_EQ(describe(compare_file_times(stored, stored)), "A[] M[] D[]");
}

TEST(ChangeSet, GitDiffBetweenCommits) {
  testenv::TempDir dir;
  const auto repo = dir / "r";
  testenv::write_file(repo / "a.py", "x = 1\n");
  testenv::write_file(repo / "gone.py", "y = 1\n");
  testenv::init_repo(repo);
  const std::string first = testenv::git(repo, {"rev-parse", "HEAD"});
  testenv::write_file(repo / "a.py", "x = 2\n");
  testenv::write_file(repo / "d\xC3\xA9j\xC3\xA0/n\xC3\xA9.py", "z = 1\n");
  std::filesystem::remove(repo / "gone.py");
  testenv::git(repo, {"add", "-A"});
  testenv::git(repo, {"commit", "-qm", "change"});
  testenv::write_file(repo / "a.py", "uncommitted\n");  // invisible to git mode

  auto changes = git_diff_changes(repo.string(), std::string(text::trim(first)));
  ASSERT_TRUE(changes.ok()) << changes.error().chain();
  EXPECT_EQ(describe(*changes), "A[d\xC3\xA9j\xC3\xA0/n\xC3\xA9.py] M[a.py] D[gone.py]");

  auto bad = git_diff_changes(repo.string(), "0123456789abcdef0123456789abcdef01234567");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain().rfind("git diff returned 128: fatal: ", 0), 0u) << bad.error().chain();
}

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
}  // namespace incremental
