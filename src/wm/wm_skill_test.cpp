/*
 * Checks the skill module against a temporary directory and environment variables set per test
 * through ScopedEnv. The tests cover the document's front matter and headings, how
 * write_skill_files classifies paths, where register_claude_skill writes or how it warns, which
 * directories remove_skill_dirs deletes, how agent_skill_roots follows its variables, and the
 * once-per-version warnings. The warnings go through stderr captured around the calls that print
 * them.
 */
#include "wm/wm_skill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenv/test_env.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

TEST(WmSkill, DocumentOpensWithItsFrontMatterAndEndsWithANewline) {
  const std::string_view t = wm_skill::skill_text();
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(text::is_valid_utf8(t));
  EXPECT_EQ(t.back(), '\n');
  // The expected opening repeats the front matter byte for byte, so any edit to the name or
  // description in SKILL.md must be mirrored here.
  EXPECT_TRUE(t.starts_with(
      "---\nname: workload-topology\ndescription: Search and read the system's workload/service topology \xE2\x80\x94 "
      "services, dependencies (outbound calls), deploy config, and linked wiki/jira/pagerduty \xE2\x80\x94 via the "
      "quorvel-code workloads commands.\n---\n\n# Quorvel Workload Topology\n"));
  // Headings are checked only for presence, not order, so sections can be reordered without
  // breaking this test.
  for (const char* heading :
       {"\n## When to use this skill \xE2\x80\x94 read this first\n", "\n## What this skill provides\n",
        "\n## How to search (unix / ripgrep compatible)\n", "\n## Example\n", "\n## Workload field reference\n"}) {
    EXPECT_NE(t.find(heading), std::string_view::npos) << heading;
  }
}

TEST(WmSkill, WriteSkillFilesSortsPathsIntoWrittenUnchangedAndFailed) {
  TempDir tmp;
  const std::string skill(wm_skill::skill_text());
  const fs::path same = tmp / "same" / "SKILL.md";
  const fs::path longer = tmp / "longer" / "SKILL.md";
  const fs::path missing = tmp / "new" / "skills" / "workload-topology" / "SKILL.md";
  const fs::path is_dir = tmp / "dir" / "SKILL.md";
  // There are four cases: identical content (unchanged), content one byte longer (rewritten, which
  // shows the check is exact rather than a prefix match), a path whose directories do not exist
  // yet (created), and a path occupied by a directory (failed).
  testenv::write_file(same, skill);
  testenv::write_file(longer, skill + "x");
  fs::create_directories(is_dir / "inner");
  // The modification time taken before the call shows that an unchanged file is not rewritten, not
  // even with the same bytes.
  struct stat before {};
  ASSERT_EQ(::stat(same.c_str(), &before), 0);

  const auto report = wm_skill::write_skill_files({same, longer, missing, is_dir});
  EXPECT_EQ(report.unchanged, std::vector<fs::path>{same});
  // written keeps the input order of the pending paths.
  EXPECT_EQ(report.written, (std::vector<fs::path>{longer, missing}));
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].first, is_dir);
  EXPECT_FALSE(report.failed[0].second.empty());

  EXPECT_EQ(testenv::read_file(longer), skill);
  EXPECT_EQ(testenv::read_file(missing), skill);
  struct stat after {};
  ASSERT_EQ(::stat(same.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  // Counting the entries of dir/ shows that only the blocking SKILL.md directory remains there.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(is_dir.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a failed write leaves no temporary file";
}

TEST(WmSkill, RegisterClaudeSkillWritesUnderHomeOrWarnsOnceWithoutOne) {
  TempDir tmp;
  {
    // With CLAUDE_CONFIG_DIR cleared, the config directory falls back to $HOME/.claude, as the
    // expected path shows.
    testenv::ScopedEnv env({{"HOME", tmp.path().string()}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
    const auto report = wm_skill::register_claude_skill();
    const fs::path expected = tmp / ".claude" / "skills" / "workload-topology" / "SKILL.md";
    EXPECT_EQ(report.written, std::vector<fs::path>{expected});
    EXPECT_EQ(testenv::read_file(expected), wm_skill::skill_text());
  }
  // With HOME unset and USERPROFILE empty, the home lookup fails; the expected message shows that
  // an empty USERPROFILE counts as unset.
  testenv::ScopedEnv env({{"HOME", std::nullopt}, {"USERPROFILE", ""}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  testing::internal::CaptureStderr();
  // Two calls produce one warning because of the static flag in register_claude_skill. This holds
  // only if no earlier call in the same process already printed it.
  const auto first = wm_skill::register_claude_skill();
  const auto second = wm_skill::register_claude_skill();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.written.empty() && first.unchanged.empty() && first.failed.empty());
  EXPECT_TRUE(second.written.empty() && second.unchanged.empty() && second.failed.empty());
  EXPECT_EQ(err,
            "quorvel-code wm: neither $HOME nor $USERPROFILE is set; skipping skill registration (no user-level skills "
            "directory to write to)\n");
}

TEST(WmSkill, RemoveSkillDirsRemovesEachAgentsDirectory) {
  TempDir tmp;
  testenv::ScopedEnv env({{"HOME", tmp.path().string()}, {"USERPROFILE", std::nullopt},
                          {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}});
  // Nothing exists yet, so missing directories give empty removed and failed lists.
  const auto empty = wm_skill::remove_skill_dirs(wm_skill::agent_skill_roots(), "workload-topology");
  EXPECT_TRUE(empty.removed.empty());
  EXPECT_TRUE(empty.failed.empty());

  testenv::write_file(tmp / ".claude/skills/workload-topology/SKILL.md", "a");
  testenv::write_file(tmp / ".agents/skills/workload-topology/sub/x", "b");
  // A differently named skill under the codex root must survive. Only two directories are
  // reported, in the order of the roots.
  testenv::write_file(tmp / ".codex/skills/other/SKILL.md", "c");
  const auto report = wm_skill::remove_skill_dirs(wm_skill::agent_skill_roots(), "workload-topology");
  EXPECT_EQ(report.removed, (std::vector<fs::path>{tmp / ".claude/skills/workload-topology",
                                                   tmp / ".agents/skills/workload-topology"}));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_FALSE(fs::exists(tmp / ".claude/skills/workload-topology"));
  EXPECT_TRUE(fs::exists(tmp / ".codex/skills/other/SKILL.md"));
}

// With the agents' variables set, their skills are found where they point.
TEST(WmSkill, SkillRootsFollowTheAgentsVariables) {
  TempDir tmp;
  fs::create_directories(tmp / "codex");
  testenv::ScopedEnv env({{"HOME", (tmp / "home").string()}, {"USERPROFILE", std::nullopt},
                          {"CLAUDE_CONFIG_DIR", (tmp / "claude").string()}, {"CODEX_HOME", (tmp / "codex").string()}});
  EXPECT_EQ(wm_skill::agent_skill_roots(),
            (std::vector<fs::path>{tmp / "claude/skills", tmp / "codex/skills", tmp / "home/.agents/skills"}));
  const auto report = wm_skill::register_claude_skill();
  EXPECT_EQ(report.written, std::vector<fs::path>{tmp / "claude/skills/workload-topology/SKILL.md"});
  // register_claude_skill follows CLAUDE_CONFIG_DIR alone, so the home directory is never created.
  EXPECT_FALSE(fs::exists(tmp / "home"));
}

TEST(WmSkill, OtherSchemaVersionsAreReportedOncePerVersion) {
  // nullopt and the built-in 1.0 print nothing, and the repeated test-2.0 prints once. The
  // reported set is static per process, so these versions print here only if no earlier call used
  // them.
  testing::internal::CaptureStderr();
  wm_skill::warn_skill_version(std::nullopt);
  wm_skill::warn_skill_version(std::string("1.0"));
  wm_skill::warn_skill_version(std::string("test-2.0"));
  wm_skill::warn_skill_version(std::string("test-2.0"));
  wm_skill::warn_skill_version(std::string("test-3.0"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvel-code wm: no shipped skill for schema version 'test-2.0'; using latest '1.0'\n"
            "quorvel-code wm: no shipped skill for schema version 'test-3.0'; using latest '1.0'\n");
}

}  // namespace
