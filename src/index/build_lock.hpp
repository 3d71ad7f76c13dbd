// The lock of an index directory (build.lock) and the request left beside
// it (build.pending): builds of one repository run one after another and
// never publish files of different states side by side, and a build asked
// for while another runs is not lost but done by the running one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace build_lock {

// An exclusive lock on the index directory; readers never take it. The
// holder's process id is kept in the file, so that a build that gives up
// waiting can name it.
class BuildLock {
 public:
  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&& other) noexcept;
  ~BuildLock();

  // nullopt when another build holds the lock past the wait.
  static support::Result<std::optional<BuildLock>> acquire(const std::filesystem::path& out_dir,
                                                           std::chrono::seconds wait);
  // The same, waiting until the given moment.
  static support::Result<std::optional<BuildLock>> acquire_until(const std::filesystem::path& out_dir,
                                                                 std::chrono::steady_clock::time_point until);

  // The process id the holder wrote, as text; empty when unknown.
  static std::string holder(const std::filesystem::path& out_dir);

 private:
  explicit BuildLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock, waiting at most wait_seconds; a build that cannot have it
// leaves a request for the holder and fails, naming the holder. nullopt: a
// background build, which never waits (wait_seconds is 0) and leaves its
// work to the holder.
support::Result<std::optional<BuildLock>> take(const std::filesystem::path& out_dir, uint64_t wait_seconds,
                                               bool background);

// Whether a build was asked for since the request was last cleared. The
// order makes it safe: a requester leaves the request and then tries the
// lock once more; a holder releases the lock and then looks for the
// request. So either the holder sees the request, or the requester gets
// the lock. A build clears the request right after taking the lock, before
// it looks at the repository.
//
// Whatever stands at the request's name counts as a request (a requester
// that found a directory there could not leave its file), and clearing
// removes it: a file of any kind, a link, an empty directory. A directory
// holding files is not the build's to empty: clearing fails, naming it.
bool build_requested(const std::filesystem::path& out_dir);
support::Status clear_request(const std::filesystem::path& out_dir);

}  // namespace build_lock
