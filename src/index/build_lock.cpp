/*
 * Serializes builds of one index directory with an flock on build.lock, and carries requests for
 * another build through a build.pending file beside it. acquire_until opens the lock file,
 * confirms it is a regular file and polls a non-blocking exclusive flock until it succeeds or the
 * deadline passes. It then records the process id for holder to read. take wraps this for a build:
 * after a failed wait it leaves the request file and tries once more without waiting. The lock
 * lasts as long as a BuildLock holds its descriptor.
 */
#include "index/build_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "support/deadline.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace build_lock {

using support::Error;
using support::Result;

namespace {

std::filesystem::path request_file(const std::filesystem::path& out_dir) { return out_dir / "build.pending"; }

// Creating the file is the whole request; an open that fails leaves nothing and returns quietly,
// and the mode is further reduced by the umask.
void request_build(const std::filesystem::path& out_dir) {
  const std::filesystem::path path = request_file(out_dir);
  // Never through a link planted at the name, never blocking on a FIFO.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The moved-from object gets -1, so its destructor closes nothing and the lock stays with the new
// owner.
BuildLock::BuildLock(BuildLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the old descriptor releases any lock this object held; the self-move check keeps a lock
// from closing its own descriptor.
BuildLock& BuildLock::operator=(BuildLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor drops the flock taken on it; O_CLOEXEC keeps child processes from holding
// it past this point.
BuildLock::~BuildLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<BuildLock>> BuildLock::acquire(const std::filesystem::path& out_dir, std::chrono::seconds wait) {
  // A zero or negative wait becomes a deadline of now, so the lock is tried once and not waited
  // for.
  return acquire_until(out_dir, deadline::after_seconds(wait.count() > 0 ? static_cast<uint64_t>(wait.count()) : 0));
}

Result<std::optional<BuildLock>> BuildLock::acquire_until(const std::filesystem::path& out_dir,
                                                          std::chrono::steady_clock::time_point until) {
  const std::filesystem::path path = out_dir / "build.lock";
  // Never through a link planted at the name, never blocking on a FIFO.
  BuildLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
  if (lock.fd_ < 0) return Error(support::errno_text(errno)).context("open " + path.string());
  struct stat st {};
  // Anything that opened but is not a regular file, such as a FIFO, is refused; on this and every
  // early return, lock's destructor closes the descriptor.
  if (::fstat(lock.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
  // EINTR and EWOULDBLOCK mean try again; any other errno is an error, not a timeout.
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Error(support::errno_text(errno)).context("lock " + path.string());
    }
    // The deadline is checked only after a failed try, so a deadline already past still gets one
    // attempt; timing out is nullopt, not an error.
    if (std::chrono::steady_clock::now() >= until) return std::optional<BuildLock>();
    // Polling every 50 ms means a freed lock is noticed within about that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps an older, longer id from mixing with the new one; if truncate or write
  // fails the lock is still returned, and holder may then find no usable id.
  if (::ftruncate(lock.fd_, 0) == 0) (void)::pwrite(lock.fd_, pid.data(), pid.size(), 0);
  return std::optional<BuildLock>(std::move(lock));
}

std::string BuildLock::holder(const std::filesystem::path& out_dir) {
  const auto text = files::read_file(out_dir / "build.lock");
  if (!text) return {};
  const std::string_view id = text::trim(*text);
  // Only 1 to 10 decimal digits after trimming are accepted, so an empty file, a half-written one
  // or other text gives "" rather than a wrong id.
  const bool digits = !id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string_view::npos;
  return digits ? std::string(id) : std::string();
}

// An error or a lock from the first try is returned at once.
Result<std::optional<BuildLock>> take(const std::filesystem::path& out_dir, uint64_t wait_seconds, bool background) {
  auto lock = BuildLock::acquire_until(out_dir, deadline::after_seconds(wait_seconds));
  if (!lock || *lock) return lock;
  request_build(out_dir);
  lock = BuildLock::acquire(out_dir, std::chrono::seconds(0));
  // A lock from the second try is returned even for a foreground build; a background build that
  // still has none returns nullopt, leaving the request for the holder.
  if (!lock || *lock || background) return lock;
  // Empty when build.lock holds no readable id, and the message then leaves out the process part.
  const std::string pid = BuildLock::holder(out_dir);
  return Error("another build of " + out_dir.string() + (pid.empty() ? "" : " (process " + pid + ")") +
               " is still running after " + std::to_string(wait_seconds) +
               "s; set QUORVEL_BUILD_LOCK_WAIT to wait longer");
}

bool build_requested(const std::filesystem::path& out_dir) {
  struct stat st {};
  // lstat rather than stat, so a link at the name counts even when it leads nowhere.
  return ::lstat(request_file(out_dir).c_str(), &st) == 0;
}

support::Status clear_request(const std::filesystem::path& out_dir) {
  const std::filesystem::path path = request_file(out_dir);
  // A request that is already gone counts as cleared.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // Depending on the system, unlink on a directory fails with EISDIR or EPERM; rmdir removes only
  // an empty one, and when it fails its errno is the one reported.
  if ((errno == EISDIR || errno == EPERM) && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) return {};
  return Error(path.string() + " stands in the way of build requests and cannot be removed: " +
               support::errno_text(errno) + "; remove it");
}

}  // namespace build_lock
