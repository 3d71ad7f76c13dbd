/*
 * Tests the priming text's layout, the envelope's JSON shape and escaping, the trimming of the
 * extra text, and the create, skip, replace and failure paths of write_if_changed. The
 * temporary-name test reruns this same test binary in a child process, so that the writer's
 * counter starts at zero.
 */
#include "wm/priming.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

// Parses the envelope and returns its additionalContext string, or an empty string after a
// recorded failure when the envelope is not JSON.
std::string context_of(const std::string& envelope) {
  auto doc = json::parse(envelope);
  EXPECT_TRUE(doc.ok());
  if (!doc) return {};
  return doc->root["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

TEST(Priming, TextHasItsTwentyFourLinesAndNoFinalNewline) {
  const std::string_view t = priming::priming_text();
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(text::is_valid_utf8(t));
  EXPECT_NE(t.back(), '\n');
  const auto lines = text::split(t, '\n');
  ASSERT_EQ(lines.size(), 24u);
  // These are the indices of the blank lines that split the text into its opening paragraphs, the
  // block-format list and the usage list.
  for (const size_t empty : {1u, 3u, 5u, 12u, 20u, 22u}) EXPECT_TRUE(lines[empty].empty()) << empty;
  EXPECT_EQ(lines[6], "Block format:");
  EXPECT_EQ(lines[13], "How to use it:");
  for (size_t i = 7; i <= 11; ++i) EXPECT_TRUE(lines[i].starts_with(" - ")) << i;
  for (size_t i = 14; i <= 19; ++i) EXPECT_TRUE(lines[i].starts_with(" - ")) << i;
  EXPECT_NE(lines[0].find("[Related files from dependency graph]"), std::string_view::npos);
  EXPECT_TRUE(lines[2].starts_with("**"));
  EXPECT_TRUE(lines[4].starts_with("**"));
  // The MCP server's tools, named in one line.
  for (const char* tool : {"`context`", "`impact`", "`changes`", "`related`", "`find_symbol`", "`quorvel-code`"}) {
    EXPECT_NE(lines[23].find(tool), std::string_view::npos) << tool;
  }
}

TEST(Priming, EnvelopeHasItsKeysInOrderAndTheTextEscaped) {
  const std::string env = priming::session_start_envelope(std::nullopt);
  EXPECT_TRUE(env.starts_with(R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"));
  EXPECT_TRUE(env.ends_with("\"}}"));
  // No raw newline may appear in the envelope: the text's newlines must show up escaped as \n, so
  // the hook output stays one line.
  EXPECT_EQ(env.find('\n'), std::string::npos);
  EXPECT_NE(env.find("\\n"), std::string::npos);
  EXPECT_EQ(context_of(env), priming::priming_text());
}

TEST(Priming, ExtraTextIsTrimmedAndSeparated) {
  const std::string plain = priming::session_start_envelope(std::nullopt);
  struct Case {
    std::optional<std::string> extra;
    std::optional<std::string> appended;  // nullopt: the plain envelope
  };
  const Case cases[] = {
      {std::string(), std::nullopt},
      {std::string(" \n\t\u00a0\n"), std::nullopt},
      {std::string("\n\n# Skill\nbody \"quoted\" \\ end\n\n\n"), std::string("# Skill\nbody \"quoted\" \\ end")},
      {std::string("x"), std::string("x")},
  };
  for (const Case& c : cases) {
    const std::string env = priming::session_start_envelope(c.extra);
    if (!c.appended) {
      EXPECT_EQ(env, plain);
      continue;
    }
    EXPECT_EQ(context_of(env), std::string(priming::priming_text()) + "\n\n---\n\n" + *c.appended);
  }
}

TEST(Priming, WriteIfChangedCreatesThenLeavesIdenticalContentAlone) {
  TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "session-priming.json";
  auto first = priming::write_if_changed(target, "one\n");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_TRUE(*first);
  EXPECT_EQ(testenv::read_file(target), "one\n");

  // An old time, so that any rewrite would show as a new one.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  auto again = priming::write_if_changed(target, "one\n");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  auto changed = priming::write_if_changed(target, "two\n");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(testenv::read_file(target), "two\n");
  size_t entries = 0;
  // Counting the directory entries checks that the temporary sibling was renamed away rather than
  // left next to the target.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(Priming, ReadAndWriteFailuresAreReturnedAndLeaveNothingBehind) {
  TempDir tmp;
  // A directory at the target path itself must make the write fail.
  fs::create_directories(tmp / "dir" / "session-priming.json");
  auto on_dir = priming::write_if_changed(tmp / "dir" / "session-priming.json", "x");
  EXPECT_FALSE(on_dir.ok());

  // A regular file standing where a parent directory must be makes directory creation fail, and
  // that file's content must stay untouched.
  testenv::write_file(tmp / "blocker", "a file where a directory should be");
  auto under_file = priming::write_if_changed(tmp / "blocker" / "session-priming.json", "x");
  EXPECT_FALSE(under_file.ok());
  EXPECT_EQ(testenv::read_file(tmp / "blocker"), "a file where a directory should be");
}

// Run in a fresh process by the test below, so that this writer's counter
// starts at 0: a directory planted at a temporary name makes the write that
// picks that name fail, which shows the names the writer used.
TEST(Priming, FirstWritesOfAProcess) {
  const auto dir = env::get("QUORVEL_TEST_PRIMING_DIR");
  if (!dir) GTEST_SKIP() << "run by TemporaryNamesCarryTheProcessIdAndACounter";
  const fs::path target = fs::path(*dir) / "session-priming.json";
  const std::string prefix = target.string() + ".tmp-" + std::to_string(::getpid()) + "-";
  // Directories planted at the names for counter 0 and 1 make those two writes fail, which shows
  // the counter advances even on a failed write; the third write, using counter 2, succeeds.
  fs::create_directories(prefix + "0");
  fs::create_directories(prefix + "1");
  EXPECT_FALSE(priming::write_if_changed(target, "a").ok()) << "the first write uses -0";
  EXPECT_FALSE(priming::write_if_changed(target, "b").ok()) << "the second write uses -1";
  EXPECT_TRUE(priming::write_if_changed(target, "c").ok());
}

TEST(Priming, TemporaryNamesCarryTheProcessIdAndACounter) {
  TempDir tmp;
  const auto self = files::current_exe();
  ASSERT_TRUE(self);
  process::RunOptions options;
  options.env = {{"QUORVEL_TEST_PRIMING_DIR", tmp.path().string()}};
  // Runs this same binary filtered to FirstWritesOfAProcess, with the directory passed through the
  // environment; the child's success and the final content "c" show that the sequence held.
  auto run = process::run({self->string(), "--gtest_filter=Priming.FirstWritesOfAProcess"}, options);
  ASSERT_TRUE(run.ok()) << run.error().chain();
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_EQ(testenv::read_file(tmp / "session-priming.json"), "c");
}

}  // namespace
