#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Only a regular file is read; a FIFO without a writer, a device or a
// directory fails at once as unreadable instead of blocking or being read.
TEST(Files, ReadsOnlyRegularFiles) {
  testenv::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir / "dir");
  testenv::write_file(dir / "file", "bytes");
  fs::create_symlink(dir / "file", dir / "link");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir / "dir", "Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    const auto whole = files::read_file(path);
    ASSERT_FALSE(whole.ok()) << path;
    EXPECT_EQ(whole.error().message(), message);
    EXPECT_FALSE(files::read_file_if_exists(path).ok()) << path;
    EXPECT_FALSE(files::open_regular(path).ok()) << path;
    EXPECT_FALSE(files::read_prefix(path, 10).ok()) << path;
  }
  EXPECT_EQ(*files::read_file(dir / "link"), "bytes");
  // A prefix is at most what was asked for, and no more than the file holds.
  EXPECT_EQ(*files::read_prefix(dir / "link", 3), "byt");
  EXPECT_EQ(*files::read_prefix(dir / "file", 100), "bytes");
  EXPECT_EQ(*files::read_prefix(dir / "file", 0), "");
}

TEST(Files, ReplaceCreatesParentsAndLeavesNoTemporary) {
  testenv::TempDir dir;
  const fs::path target = dir / "a/b/settings.json";
  const fs::path temp = files::with_extension(target, "json.tmp-1");
  ASSERT_TRUE(files::replace_file(target, "{}\n", temp).ok());
  EXPECT_EQ(testenv::read_file(target), "{}\n");
  EXPECT_FALSE(fs::exists(temp));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(target), 0666u & ~mask);
}

// Every step of the writer that fails says which file it failed on: the
// directory it could not make, the temporary file it could not create, the
// target it could not replace. Failures that stop root too.
TEST(Files, WriteFailuresNameTheFile) {
  testenv::TempDir dir;
  testenv::write_file(dir / "file", "");
  fs::create_directories(dir / "dir/in-the-way");
  fs::create_directories(dir / "busy.json.tmp-1/in-the-way");
  struct Case {
    fs::path target;
    fs::path temp;
    std::string message;
  };
  const Case cases[] = {
      {dir / "file/x.json", dir / "file/x.json.tmp-1",
       "create directory " + (dir / "file").string() + ": Not a directory (os error 20)"},
      {dir / "busy.json", dir / "busy.json.tmp-1",
       "create " + (dir / "busy.json.tmp-1").string() + ": File exists (os error 17)"},
      {dir / "dir", dir / "dir.tmp-1",
       "rename " + (dir / "dir.tmp-1").string() + " to " + (dir / "dir").string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto written = files::replace_file(c.target, "x", c.temp);
    ASSERT_FALSE(written.ok()) << c.target;
    EXPECT_EQ(written.error().chain(), c.message);
    EXPECT_FALSE(fs::is_regular_file(c.temp)) << c.temp;
  }
  EXPECT_TRUE(fs::is_directory(dir / "dir/in-the-way"));
}

TEST(Files, ReplaceKeepsThePermissionsOfTheReplacedFile) {
  testenv::TempDir dir;
  const fs::path target = dir / "private.json";
  testenv::write_file(target, "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(files::replace_file(target, "new", files::unique_temp_sibling(target)).ok());
  EXPECT_EQ(testenv::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(Files, ReplaceNeverWritesThroughALinkAtTheTemporaryName) {
  // A link planted under the temporary name (a cloned repository can carry
  // one) must not redirect the write to the file it points to.
  testenv::TempDir dir;
  testenv::write_file(dir / "victim", "precious");
  const fs::path target = dir / "repo/.claude/settings.json";
  const fs::path temp = files::with_extension(target, "json.tmp-7");
  fs::create_directories(target.parent_path());
  fs::create_symlink(dir / "victim", temp);
  ASSERT_TRUE(files::replace_file(target, "{}\n", temp).ok());
  EXPECT_EQ(testenv::read_file(dir / "victim"), "precious");
  EXPECT_EQ(testenv::read_file(target), "{}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(Files, ReplaceFailsWhenAParentIsAFile) {
  testenv::TempDir dir;
  testenv::write_file(dir / "blocker", "x");
  const fs::path target = dir / "blocker/state.json";
  auto s = files::replace_file(target, "{}", files::with_extension(target, "json.tmp-1"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(testenv::read_file(dir / "blocker"), "x");
}

TEST(Files, PrivateDirsAreCreatedForTheUserOnly) {
  testenv::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(files::create_private_dirs(dir / "a/b").ok());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // existing: left alone
  ASSERT_TRUE(files::create_private_dirs(dir / "a/b").ok());
  testenv::write_file(dir / "f", "x");
  EXPECT_FALSE(files::create_private_dirs(dir / "f/c").ok());
  EXPECT_FALSE(files::create_private_dirs(dir / "f").ok());
}

TEST(Files, TemporaryNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/hooks.json", "/x/hooks.json.tmp-42"},
      {"/x/config", "/x/config.json.tmp-42"},
      {"/x/a.b.c", "/x/a.b.json.tmp-42"},
      {".bashrc", ".bashrc.json.tmp-42"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(files::with_extension(in, "json.tmp-42").string(), want);
  const fs::path a = files::unique_temp_sibling("/x/kg.json");
  const fs::path b = files::unique_temp_sibling("/x/kg.json");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.string().rfind("/x/kg.json.tmp-" + std::to_string(::getpid()) + "-", 0), 0u);
}

TEST(Files, TemporaryNamesAreRecognised) {
  const std::pair<std::string_view, bool> cases[] = {
      {"state.json.tmp-42", true},   {"state.json.tmp-42-7", true}, {"state.json", false},
      {"state.json.tmp-", false},    {"state.json.tmp-4x", false},  {"state.json.tmp-42-", false},
      {"state.json.tmp-1-2-3", false}, {"state.json.bak", false},   {"other.json.tmp-42", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(files::is_temporary_of(name, "state.json"), temporary) << name;
  // The names the writers make are recognised.
  EXPECT_TRUE(files::is_temporary_of(files::unique_temp_sibling("/c/rg").filename().string(), "rg"));
  EXPECT_TRUE(files::is_temporary_of(files::with_extension("/c/state.json", "json.tmp-9").filename().string(),
                                     "state.json"));
}

TEST(Files, ReadFileReportsErrors) {
  auto missing = files::read_file("/nonexistent/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto dir = files::read_file("/tmp");
  EXPECT_FALSE(dir.ok());
}

TEST(Files, StreamedReplaceWritesAllPiecesOrLeavesTheOldFile) {
  testenv::TempDir tmp;
  const fs::path target = tmp / "d" / "out.json";
  ASSERT_TRUE(files::replace_file_streamed(target, files::unique_temp_sibling(target), [](files::Sink& s) -> support::Status {
                if (auto r = s.write("ab"); !r) return r;
                return s.write("cd");
              }).ok());
  EXPECT_EQ(testenv::read_file(target), "abcd");

  const auto failed = files::replace_file_streamed(target, files::unique_temp_sibling(target),
                                                   [](files::Sink& s) -> support::Status {
                                                     (void)s.write("partial");
                                                     return support::Error("producer failed");
                                                   });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "producer failed");
  EXPECT_EQ(testenv::read_file(target), "abcd");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the temporary file was removed
}

// A file's sink appends ranges of another open file between its writes; a
// range past that file's end gives a short count, a descriptor it cannot
// copy from none, and the caller writes the rest.
TEST(Files, StreamedReplaceCopiesRangesOfAnotherFile) {
  testenv::TempDir tmp;
  testenv::write_file(tmp / "source", "0123456789");
  auto source = files::open_regular(tmp / "source");
  ASSERT_TRUE(source.ok());
  const fs::path target = tmp / "out";
  ASSERT_TRUE(files::replace_file_streamed(target, files::unique_temp_sibling(target), [&](files::Sink& s) -> support::Status {
                if (auto r = s.write("["); !r) return r;
                EXPECT_EQ(s.copy_in(*source, 2, 3), 3u);
                if (auto r = s.write("|"); !r) return r;
                EXPECT_EQ(s.copy_in(*source, 8, 5), 2u);
                EXPECT_EQ(s.copy_in(-1, 0, 4), 0u);
                return s.write("]");
              }).ok());
  ::close(*source);
  EXPECT_EQ(testenv::read_file(target), "[234|89]");

  // Runs of several megabytes, which go through memory: whole, cut short by
  // the end of the file, and one after another into the same file.
  std::string big(3 * 1024 * 1024 + 4321, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  testenv::write_file(tmp / "big", big);
  auto big_source = files::open_regular(tmp / "big");
  ASSERT_TRUE(big_source.ok());
  const uint64_t at = 1234, length = big.size() - 5000;
  ASSERT_TRUE(files::replace_file_streamed(target, files::unique_temp_sibling(target), [&](files::Sink& s) -> support::Status {
                EXPECT_EQ(s.copy_in(*big_source, at, length), length);
                if (auto r = s.write("|"); !r) return r;
                EXPECT_EQ(s.copy_in(*big_source, 10, big.size()), big.size() - 10);
                EXPECT_EQ(s.copy_in(*big_source, 0, big.size()), big.size());
                return {};
              }).ok());
  ::close(*big_source);
  EXPECT_TRUE(testenv::read_file(target) == big.substr(at, length) + "|" + big.substr(10) + big);
}

// The large-file form: the old file moved aside is gone afterwards, or back
// in place when the new one could not be written; anything but a regular
// file at the target meets the rename as it is. The old file may be removed
// on a thread of the caller's.
TEST(Files, LargeReplaceLeavesOnlyTheTarget) {
  for (const bool on_a_thread : {false, true}) {
    SCOPED_TRACE(on_a_thread ? "removed on a thread" : "removed in place");
    testenv::TempDir tmp;
    const fs::path target = tmp / "d" / "graph.json";
    std::jthread removal;
    const auto write = [&](std::string_view text, bool fail) {
      auto written = files::replace_large_file_streamed(
          target, files::unique_temp_sibling(target),
          [&](files::Sink& s) -> support::Status {
            if (auto r = s.write(text); !r) return r;
            if (fail) return support::Error("producer failed");
            return {};
          },
          on_a_thread ? &removal : nullptr);
      if (removal.joinable()) removal.join();
      return written;
    };
    const auto entries = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(target.parent_path())) out.push_back(e.path().filename());
      return out;
    };
    ASSERT_TRUE(write("first", false).ok());
    ASSERT_TRUE(write("second", false).ok());
    EXPECT_EQ(testenv::read_file(target), "second");
    EXPECT_EQ(entries(), std::vector<std::string>{"graph.json"});
    EXPECT_FALSE(write("third", true).ok());
    EXPECT_EQ(testenv::read_file(target), "second");
    EXPECT_EQ(entries(), std::vector<std::string>{"graph.json"});

    fs::remove(target);
    fs::create_directory(target);
    EXPECT_FALSE(write("fourth", false).ok());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(entries(), std::vector<std::string>{"graph.json"});
  }
}

TEST(Files, FinalLinkTargetFollowsAChainOfLinks) {
  testenv::TempDir dir;
  testenv::write_file(dir / "dotfiles/zshenv", "x");
  fs::create_symlink("dotfiles/zshenv", dir / "middle");       // relative to its own directory
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "middle", dir / "home/.zshenv");    // absolute
  fs::create_symlink("missing", dir / "dangling");
  testenv::write_file(dir / "plain", "y");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");

  EXPECT_EQ(files::final_link_target(dir / "home/.zshenv").value(), dir / "dotfiles/zshenv");
  EXPECT_EQ(files::final_link_target(dir / "plain").value(), dir / "plain");
  EXPECT_EQ(files::final_link_target(dir / "absent").value(), dir / "absent");
  // A link to nothing, or to itself, names no file to write: an error that
  // names the link.
  for (const char* link : {"dangling", "loop-a"}) {
    const auto target = files::final_link_target(dir / link);
    ASSERT_FALSE(target.ok()) << link;
    EXPECT_TRUE(target.error().chain().starts_with((dir / link).string() + " ")) << target.error().chain();
  }
  EXPECT_EQ(files::final_link_target(dir / "dangling").error().chain(),
            (dir / "dangling").string() + " is a link to " + (dir / "missing").string() +
                ", which does not exist; create it or remove the link");
}

// A new file appears whole or not at all, and never in place of another;
// the same for a move.
TEST(Files, CreateAndMoveNeverReplace) {
  testenv::TempDir dir;
  const fs::path target = dir / "hooks/post-merge";
  ASSERT_TRUE(files::create_file(target, "ours\n", dir / "hooks/t1", 0755).ok());
  EXPECT_EQ(testenv::read_file(target), "ours\n");
  EXPECT_EQ(mode_of(target), 0755u);
  const auto again = files::create_file(target, "again\n", dir / "hooks/t2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().chain(), target.string() + " already exists; " + (dir / "hooks/t2").string() +
                                       " not moved over it");
  EXPECT_EQ(testenv::read_file(target), "ours\n");
  EXPECT_FALSE(fs::exists(dir / "hooks/t2"));

  testenv::write_file(dir / "mine", "mine\n");
  EXPECT_FALSE(files::move_no_replace(dir / "mine", target).ok());
  EXPECT_EQ(testenv::read_file(dir / "mine"), "mine\n");
  EXPECT_EQ(testenv::read_file(target), "ours\n");
  // A link moves as a link.
  fs::create_symlink("mine", dir / "link");
  ASSERT_TRUE(files::move_no_replace(dir / "link", dir / "moved").ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "moved")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
}

}  // namespace
