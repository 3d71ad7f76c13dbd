#include "wm/wm_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    said += text == prefix ? 1 : std::stoull(text.substr(prefix.size() + std::string(" (and ").size()));
  }
  EXPECT_TRUE(other);
  // A count stands for the repeats alone.
  EXPECT_EQ(said, 650u);
  EXPECT_LE(lines, 10u);
  EXPECT_EQ(testenv::read_file(dir / "err").substr(0, prefix.size() + 1), prefix + "\n");
}

// A line said again after its second is over comes after the count of the
// repeats before it, which stands for them alone: the lines written and
// the counts add up to the times it was said.
TEST(WmLog, ACountStandsForTheRepeatsAlone) {
  testenv::TempDir dir;
  const std::string line = "quorvel-code wm: a line said again after its second";
  {
    StderrTo redirect(dir / "err");
    wm_log::line(line + "\n");
    wm_log::line(line + "\n");
    std::this_thread::sleep_for(wm_log::kRepeatInterval);  // at least the interval: its second is over
    wm_log::line(line + "\n");
  }
  std::istringstream log(testenv::read_file(dir / "err"));
  std::string text;
  std::string last;
  uint64_t said = 0;
  while (std::getline(log, text)) {
    ASSERT_TRUE(text.starts_with(line)) << text;
    said += text == line ? 1 : std::stoull(text.substr(line.size() + std::string(" (and ").size()));
    last = text;
  }
  EXPECT_EQ(said, 3u);
  EXPECT_EQ(last, line);  // the last line said is written as it is
}

// A repeat held back wakes the one who writes the counts, once until it
// finds none held back; whether a line was held back is read from the log.
TEST(WmLog, ARepeatHeldBackWakesTheFlusherOnce) {
  testenv::TempDir dir;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto woken = [fd] {
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
  };
  const auto lines = [&] {
    const std::string log = testenv::read_file(dir / "err");
    return std::count(log.begin(), log.end(), '\n');
  };
  bool waking = true;   // the fd is set
  bool woke = false;    // since flush_repeats found none held back
  int wakes = 0;
  const auto say = [&] {
    const auto before = lines();
    wm_log::line("quorvel-code wm: a line that wakes the flusher\n");
    const bool held = lines() == before;
    const bool wakes_now = held && waking && !woke;
    woke = woke || wakes_now;
    wakes += wakes_now;
    EXPECT_EQ(woken(), wakes_now);
  };
  const auto flush = [&] { woke = wm_log::flush_repeats(); };
  {
    StderrTo redirect(dir / "err");
    wm_log::set_repeat_wake(fd);
    say();
    say();
    say();
    flush();
    say();
    std::this_thread::sleep_for(wm_log::kRepeatInterval);  // at least the interval: its second is over
    flush();
    say();
    wm_log::clear_repeat_wake(fd);
    waking = false;
    say();
    std::this_thread::sleep_for(wm_log::kRepeatInterval);
    flush();
  }
  ::close(fd);
  EXPECT_GE(wakes, 1);
}

}  // namespace
