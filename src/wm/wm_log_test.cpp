#include "wm/wm_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const std::string line(99, 'x');
    for (int i = 0; i < 50; ++i) wm_log::line(line + "\n");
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
    for (int i = 0; i < 5; ++i) wm_log::line("a line longer than ten bytes\n");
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

}  // namespace
