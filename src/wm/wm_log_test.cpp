#include "wm/wm_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Points standard error at a file for one scope.
class StderrTo {
 public:
  explicit StderrTo(const fs::path& path) : saved_(::dup(2)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrTo() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WmLog, TheLogFileStaysPrivateAndBounded) {
  testenv::TempDir dir;
  const fs::path log = dir / "wm.log";
  {
    StderrTo redirect(log);
    wm_log::attach(log, 1000);
    EXPECT_EQ(mode_of(log), 0600u);
    const std::string line(95, 'x');
    for (int i = 0; i < 50; ++i) wm_log::line(line + std::to_string(1000 + i) + "\n");
    wm_log::line("last\n");
    wm_log::attach("", 1000);  // detach before standard error goes back
  }
  ASSERT_TRUE(fs::exists(dir / "wm.log.1"));
  EXPECT_LE(fs::file_size(log), 1100u);
  EXPECT_LE(fs::file_size(dir / "wm.log.1"), 1100u);
  EXPECT_EQ(mode_of(log), 0600u);
  const std::string tail = testenv::read_file(log);
  EXPECT_EQ(tail.substr(tail.size() - 5), "last\n");
  EXPECT_FALSE(fs::exists(dir / "wm.log.2"));
}

TEST(WmLog, OnlyTheLogFileIsRotated) {
  testenv::TempDir dir;
  // Standard error is some other file: never moved, however large.
  {
    StderrTo redirect(dir / "other");
    wm_log::attach(dir / "wm.log", 10);
    for (int i = 0; i < 5; ++i) wm_log::line("line " + std::to_string(i) + " longer than ten bytes\n");
  }
  EXPECT_FALSE(fs::exists(dir / "wm.log.1"));
  EXPECT_FALSE(fs::exists(dir / "wm.log"));
  EXPECT_EQ(fs::file_size(dir / "other"), 5u * 29);
}

TEST(WmLog, RateLimitedLinesHoldBackRepeats) {
  testenv::TempDir dir;
  {
    StderrTo redirect(dir / "err");
    wm_log::RateLimited limited(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) limited.line("quorvel-code wm: accept error: Too many open files (os error 24)\n");
  }
  EXPECT_EQ(testenv::read_file(dir / "err"), "quorvel-code wm: accept error: Too many open files (os error 24)\n");
}

// A line said again within a second is counted, not written, and the
// count comes once its second is over; another line in between is written
// as it comes.
TEST(WmLog, ALineRepeatedIsWrittenOnceASecondWithItsCount) {
  testenv::TempDir dir;
  {
    StderrTo redirect(dir / "err");
    for (int i = 0; i < 650; ++i) {
      wm_log::line("quorvel-code wm: conn error: the line this test repeats\n");
      if (i == 100) wm_log::line("quorvel-code wm: refresh: something else\n");
    }
    std::this_thread::sleep_for(wm_log::kRepeatInterval);  // at least the interval: its second is over
    EXPECT_FALSE(wm_log::flush_repeats());
  }
  // However the lines fell into seconds on a slow machine, every repeat is
  // counted once, in a few lines.
  std::istringstream log(testenv::read_file(dir / "err"));
  std::string text;
  size_t lines = 0;
  uint64_t said = 0;
  bool other = false;
  const std::string prefix = "quorvel-code wm: conn error: the line this test repeats";
  while (std::getline(log, text)) {
    ++lines;
    if (text == "quorvel-code wm: refresh: something else") {
      other = true;
      continue;
    }
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    said += 1;
    if (text != prefix) said += std::stoull(text.substr(prefix.size() + std::string(" (and ").size()));
  }
  EXPECT_TRUE(other);
  // A count written once its second is over stands for the repeats alone;
  // one written with the line again, for them and the line.
  EXPECT_GE(said, 650u);
  EXPECT_LE(said, 650u + lines);
  EXPECT_LE(lines, 10u);
  EXPECT_EQ(testenv::read_file(dir / "err").substr(0, prefix.size() + 1), prefix + "\n");
}

}  // namespace
