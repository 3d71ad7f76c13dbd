/*
 * Tests for the marked-block text functions, driven by tables of before and after text, and for
 * the shim and migration steps run against a temporary home and cache directory. The ShellShim
 * fixture points HOME and QUORVEL_CACHE_DIR into a fresh directory and unsets the other variables
 * that could redirect paths. Each test calls the real install, refresh and remove functions and
 * then checks file bytes, modes and links. A second run is checked with Stamp: an unchanged inode
 * and mtime show that a file was not rewritten.
 */
#include "cli/global_infra.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/paths.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using global_infra::kLegacyBegin;
using global_infra::kLegacyEnd;
using global_infra::kZshenvBegin;
using global_infra::kZshenvEnd;

const std::string kBlock(global_infra::zshenv_block());
// An older block with the same markers but another body, so that placing kBlock over it must
// replace it rather than append.
const std::string kOld = std::string(kZshenvBegin) + "\nold body\n" + std::string(kZshenvEnd);

TEST(ShellBlock, TheBlockKeepsItsMarkers) {
  EXPECT_TRUE(kBlock.starts_with(std::string(kZshenvBegin) + "\n"));
  EXPECT_TRUE(kBlock.ends_with("\n" + std::string(kZshenvEnd)));
  // Both lengths count the three escaped bytes in each marker. A change to the marker text fails
  // here first, because files written before would then no longer be found by their begin marker
  // and would get a second block.
  EXPECT_EQ(kZshenvBegin.size(), 63u);
  EXPECT_EQ(kLegacyBegin.size(), 66u);
}

// The block goes in after the user's text on a line of its own, an older
// block is replaced where it stands, and every byte around it stays.
TEST(ShellBlock, PlacingTable) {
  struct Case {
    std::string before;
    std::optional<std::string> after;  // nullopt: the file is left alone
  };
  // Trace of "export A=1\n": the text is not empty, so a '\n' is added, then the block, then '\n'.
  // That gives "export A=1\n\n" plus the block plus "\n", with an empty line before the block.
  const Case cases[] = {
      {"", kBlock + "\n"},
      {"export A=1", "export A=1\n" + kBlock + "\n"},
      {"export A=1\n", "export A=1\n\n" + kBlock + "\n"},
      {"a\n\n\n" + kOld + "\n\n\nb\n", "a\n\n\n" + kBlock + "\n\n\nb\n"},
      {kOld + "b", kBlock + "b"},
      {"a\n" + kOld, "a\n" + kBlock},
      {"a\n\n" + kBlock + "\n", "a\n\n" + kBlock + "\n"},
      // Only the first block is replaced.
      {kOld + "\n" + kOld + "\n", kBlock + "\n" + kOld + "\n"},
      {"a\n" + std::string(kZshenvBegin) + "\nno end\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(global_infra::place_marked_block(c.before, kBlock, kZshenvBegin, kZshenvEnd), c.after) << c.before;
  }
}

// Cutting takes the block and the line feed on each side of it that adding
// it put there.
TEST(ShellBlock, CuttingTable) {
  struct Case {
    std::string before;
    std::optional<std::string> after;  // nullopt: nothing to remove
  };
  // Trace of the first case: head "\n" loses its last line feed and becomes "". Tail "\n\n" loses
  // its first one and becomes "\n". The result is "\n". The last case has its end marker only
  // before the begin marker, so the search after the begin marker fails.
  const Case cases[] = {
      {"\n" + kOld + "\n\n", "\n"},
      {"a\n\n" + kOld + "\n\nb", "a\n\nb"},
      {"a\n" + kOld + "\n", "a"},
      {kOld + "\n\nb\n", "\nb\n"},
      {kOld + "b", "b"},
      {"no markers\n", std::nullopt},
      {std::string(kZshenvBegin) + "\nno end\n", std::nullopt},
      {std::string(kZshenvEnd) + "\n" + std::string(kZshenvBegin) + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(global_infra::cut_marked_block(c.before, kZshenvBegin, kZshenvEnd), c.after) << c.before;
  }
}

// A user's file comes back from adding and cutting the block byte for byte,
// also when an older block was replaced in between.
TEST(ShellBlock, AddingThenCuttingGivesBackTheText) {
  // Taking "export A=1\n" as an example: placing gives "export A=1\n\n" plus the block plus "\n".
  // Cutting drops one '\n' from the head and one from the tail, which returns the original text.
  // "a\r\n" shows that only '\n' is ever added or removed.
  for (const std::string text : {"", "\n", "export A=1", "export A=1\n", "a\n\n\n", "a\r\n", " \n\tb"}) {
    const auto placed = global_infra::place_marked_block(text, kOld, kZshenvBegin, kZshenvEnd);
    ASSERT_TRUE(placed) << text;
    const auto refreshed = global_infra::place_marked_block(*placed, kBlock, kZshenvBegin, kZshenvEnd);
    ASSERT_TRUE(refreshed) << text;
    // Placing the current block again must give back the same text, which is what lets refresh
    // skip the write.
    EXPECT_EQ(global_infra::place_marked_block(*refreshed, kBlock, kZshenvBegin, kZshenvEnd), refreshed) << text;
    EXPECT_EQ(global_infra::cut_marked_block(*refreshed, kZshenvBegin, kZshenvEnd), text);
  }
}

// A rewrite goes through a temporary file and a rename, which gives the path a new inode. So an
// equal inode and mtime mean the file was not replaced.
struct Stamp {
  ino_t inode = 0;
  struct timespec mtime{};
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp stamp(const fs::path& p) {
  struct stat st{};
  // lstat reads the link itself for rg and grep, not the script the link points to.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // stat follows links, so for a linked dotfile this is the mode of its target.
  return st.st_mode & 07777;
}

class ShellShim : public ::testing::Test {
 protected:
  // dir must stay declared before home and cache, because members are initialized in declaration
  // order and both paths are built from dir.
  testenv::TempDir dir;
  fs::path home = dir / "home";
  fs::path cache = dir / "cache";
  testenv::ScopedEnv env{{{"HOME", home.string()}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}, {"QUORVEL_CACHE_DIR", cache.string()}}};
  // Only the home directory is created; the cache directory is left for install to make, and
  // NoHomeWritesNothing depends on its absence.
  void SetUp() override { fs::create_directories(home); }
};

TEST_F(ShellShim, InstallsScriptLinksAndBlockThenWritesNothingMore) {
  testenv::write_file(home / ".zshenv", "export A=1");
  testenv::write_file(home / ".zshrc", "x\n\n" + std::string(kLegacyBegin) + "\nold\n" + std::string(kLegacyEnd) + "\n");
  // A regular file at the rg path must be replaced by a link, not reported as an error.
  testenv::write_file(cache / "shim/rg", "a regular file in the way\n");
  ::chmod((home / ".zshenv").c_str(), 0600);

  ASSERT_TRUE(global_infra::install_shell_shim().ok());
  const fs::path script = cache / "shim/_shim.sh";
  EXPECT_EQ(testenv::read_file(script), global_infra::shim_script());
  EXPECT_EQ(mode_of(script), 0755u);
  for (const char* tool : {"rg", "grep"}) {
    ASSERT_TRUE(fs::is_symlink(cache / "shim" / tool)) << tool;
    EXPECT_EQ(fs::read_symlink(cache / "shim" / tool), script);
  }
  EXPECT_EQ(testenv::read_file(home / ".zshenv"), "export A=1\n" + kBlock + "\n");
  EXPECT_EQ(mode_of(home / ".zshenv"), 0600u);
  // The legacy block goes with one line feed on each side: "x\n\n" becomes "x\n" and the trailing
  // "\n" becomes "".
  EXPECT_EQ(testenv::read_file(home / ".zshrc"), "x\n");
  // A missing .bashrc makes remove_marked_block return false without creating the file.
  EXPECT_FALSE(fs::exists(home / ".bashrc"));

  const fs::path watched[] = {script, cache / "shim/rg", cache / "shim/grep", home / ".zshenv", home / ".zshrc"};
  std::vector<Stamp> before;
  for (const auto& p : watched) before.push_back(stamp(p));
  ASSERT_TRUE(global_infra::install_shell_shim().ok());
  for (size_t i = 0; i < std::size(watched); ++i) EXPECT_EQ(stamp(watched[i]), before[i]) << watched[i];
  // Exactly _shim.sh, rg and grep: no temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "shim"), fs::directory_iterator()), 3);
}

TEST_F(ShellShim, LinkedDotfileIsWrittenThroughToItsTarget) {
  testenv::write_file(dir / "dotfiles/zshenv", "export B=2\n");
  ::chmod((dir / "dotfiles/zshenv").c_str(), 0640);
  fs::create_symlink(dir / "dotfiles/zshenv", home / ".zshenv");
  ASSERT_TRUE(global_infra::install_shell_shim().ok());
  EXPECT_TRUE(fs::is_symlink(home / ".zshenv"));
  // The target had a final line feed, so adding the block puts an empty line before it.
  EXPECT_EQ(testenv::read_file(dir / "dotfiles/zshenv"), "export B=2\n\n" + kBlock + "\n");
  EXPECT_EQ(mode_of(dir / "dotfiles/zshenv"), 0640u);

  global_infra::remove_shell_shim();
  EXPECT_TRUE(fs::is_symlink(home / ".zshenv"));
  EXPECT_EQ(testenv::read_file(dir / "dotfiles/zshenv"), "export B=2\n");
  EXPECT_FALSE(fs::exists(cache / "shim"));
}

TEST_F(ShellShim, UnreadableOrUnfinishedZshenvIsLeftAlone) {
  // Invalid UTF-8 makes the read fail, and a begin marker without an end makes placing return
  // nullopt. In both cases install still succeeds and the bytes stay as they were.
  const std::string cases[] = {"bad \xFF utf-8\n", "a\n" + std::string(kZshenvBegin) + "\nno end\n"};
  for (const auto& content : cases) {
    testenv::write_file(home / ".zshenv", content);
    ASSERT_TRUE(global_infra::install_shell_shim().ok());
    EXPECT_EQ(testenv::read_file(home / ".zshenv"), content);
  }
}

TEST_F(ShellShim, RemovalKeepsTheUsersText) {
  testenv::write_file(home / ".zshenv", "before\n");
  ASSERT_TRUE(global_infra::install_shell_shim().ok());
  testenv::write_file(home / ".zshenv", testenv::read_file(home / ".zshenv") + "\nafter\n");
  testenv::write_file(home / ".bashrc", std::string(kLegacyBegin) + "\nold\n" + std::string(kLegacyEnd) + "\n");

  global_infra::remove_shell_shim();
  // Text the user added after the block survives: the head "before\n\n" loses one line feed and
  // the tail "\n\nafter\n" loses one.
  EXPECT_EQ(testenv::read_file(home / ".zshenv"), "before\n\nafter\n");
  EXPECT_EQ(testenv::read_file(home / ".bashrc"), "");
  EXPECT_FALSE(fs::exists(cache / "shim"));

  // Nothing left to remove: false, and the file is not rewritten.
  const Stamp s = stamp(home / ".zshenv");
  auto again = global_infra::remove_marked_block(home / ".zshenv", kZshenvBegin, kZshenvEnd);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(stamp(home / ".zshenv"), s);
  auto missing = global_infra::remove_marked_block(home / ".missing", kZshenvBegin, kZshenvEnd);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// A machine installed by an earlier version gets this version's script and
// block; one whose shim was taken out gets nothing back.
TEST_F(ShellShim, RefreshBringsWhatIsThereToThisVersion) {
  // With nothing installed, refresh creates neither the .zshenv file nor the shim directory.
  ASSERT_TRUE(global_infra::refresh_shell_shim().ok());
  EXPECT_FALSE(fs::exists(home / ".zshenv"));
  EXPECT_FALSE(fs::exists(cache / "shim"));
  testenv::write_file(home / ".zshenv", "export A=1\n");
  ASSERT_TRUE(global_infra::refresh_shell_shim().ok());
  EXPECT_EQ(testenv::read_file(home / ".zshenv"), "export A=1\n");
  EXPECT_FALSE(fs::exists(cache / "shim"));

  testenv::write_file(home / ".zshenv", "a\n" + kOld + "\n\nb");
  testenv::write_file(cache / "shim/_shim.sh", "#!/usr/bin/env bash\n# an older script\n");
  ASSERT_TRUE(global_infra::refresh_shell_shim().ok());
  EXPECT_EQ(testenv::read_file(home / ".zshenv"), "a\n" + kBlock + "\n\nb");
  EXPECT_EQ(testenv::read_file(cache / "shim/_shim.sh"), global_infra::shim_script());
  EXPECT_EQ(mode_of(cache / "shim/_shim.sh"), 0755u);
  // Refresh never makes the links; symlink_status also catches a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "shim/rg")));

  const Stamp zshenv = stamp(home / ".zshenv");
  const Stamp script = stamp(cache / "shim/_shim.sh");
  ASSERT_TRUE(global_infra::refresh_shell_shim().ok());
  EXPECT_EQ(stamp(home / ".zshenv"), zshenv);
  EXPECT_EQ(stamp(cache / "shim/_shim.sh"), script);
}

TEST_F(ShellShim, NoHomeWritesNothing) {
  // Nested inside the fixture's environment, so QUORVEL_CACHE_DIR still points into the temporary
  // directory and the check on cache is meaningful.
  testenv::ScopedEnv no_home{{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}}};
  auto s = global_infra::install_shell_shim();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "neither $HOME nor $USERPROFILE is set");
  EXPECT_FALSE(fs::exists(cache));
}

// The start-up steps on the user's settings documents: only this program's
// items that install no longer writes go (the ones it writes today stay, for
// the steps run again when the state file is lost), a document without them
// keeps its bytes, and one that cannot be read as a JSON object is never
// touched.
TEST_F(ShellShim, MigrationStepsCleanTheUsersSettings) {
  const std::string cat_item = R"({"type":"command","command":"cat '/c/session-priming.json'","timeout":10})";
  const std::string codex_item = R"({"type":"command","command":"'/q/quorvel-code' codex-hook","timeout":30})";
  // The Claude cases show that a SessionStart item under matcher "startup" goes while one under ""
  // stays, whereas the Codex step also takes the one under "".
  const auto start = [&](const std::string& matcher) {
    return R"({"hooks":{"SessionStart":[{"matcher":")" + matcher + R"(","hooks":[)" + cat_item + R"(]}]},"model":"m"})";
  };
  const std::string codex_post = R"({"hooks":{"PostToolUse":[{"matcher":"Grep|Bash","hooks":[)" + codex_item +
                                 R"(,{"type":"command","command":"mine","timeout":5}]}]}})";
  const std::string codex_current =
      R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[)" + codex_item + R"(]}]},"n":1E3})";
  const std::string foreign =
      "{ \"hooks\" : {\"PostToolUse\": [{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\",\"command\":\"other\"}]}]} }";
  struct Case {
    std::string file;  // below the home directory
    std::string before;
    std::string after;
  };
  // Documents that change are written back as two-space-indented JSON with a final line feed and
  // no byte order mark. Unchanged ones keep their exact bytes, including the "1E3" number and the
  // odd spacing of foreign.
  const Case cases[] = {
      {".claude/settings.json", "\xEF\xBB\xBF" + start("startup"), "{\n  \"model\": \"m\"\n}\n"},
      {".claude/settings.json", "\xEF\xBB\xBF" + start(""), "\xEF\xBB\xBF" + start("")},
      {".codex/hooks.json", start(""), "{\n  \"model\": \"m\"\n}\n"},
      {".codex/hooks.json", codex_post,
       "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"matcher\": \"Grep|Bash\",\n        \"hooks\": [\n"
       "          {\n            \"type\": \"command\",\n            \"command\": \"mine\",\n"
       "            \"timeout\": 5\n          }\n        ]\n      }\n    ]\n  }\n}\n"},
      {".codex/hooks.json", codex_current, codex_current},
      {".codex/hooks.json", foreign, foreign},
      {".codex/hooks.json", "[" + start("") + "]", "[" + start("") + "]"},
      {".claude/settings.json", "{not json", "{not json"},
  };
  // Both steps run on every case, and the file is removed afterwards so each case starts from its
  // own document alone.
  for (const auto& c : cases) {
    testenv::write_file(home / c.file, c.before);
    ASSERT_TRUE(global_infra::sweep_stale_codex_sessionstart().ok()) << c.before;
    ASSERT_TRUE(global_infra::install_global_retrieval_infra().ok()) << c.before;
    EXPECT_EQ(testenv::read_file(home / c.file), c.after) << c.before;
    fs::remove(home / c.file);
  }
  EXPECT_TRUE(global_infra::install_opencode_integration().ok());
  // With CODEX_HOME unset, the Codex hooks file resolves to .codex/hooks.json below HOME.
  EXPECT_EQ(global_infra::user_codex_hooks_path().value_or({}), home / ".codex/hooks.json");
}

}  // namespace
