/*
 * Loads a regular file whole into a simdjson padded buffer: the size cap is checked against the
 * status taken at open, the read loop runs until the buffer is full, and the descriptor is closed
 * on each return path.
 */
#include "support/padded_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/files.hpp"

namespace padded_file {

using support::Error;

support::Result<simdjson::padded_string> load(const std::filesystem::path& path, struct stat* info,
                                              size_t max_bytes) {
  struct stat st{};
  auto opened = files::open_regular(path, &st);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error("the file holds " + std::to_string(st.st_size) + " bytes, more than the cap of " +
                 std::to_string(max_bytes));
  }
  // The buffer is sized from st_size at open, so a file that grows afterwards is read only up to
  // that size.
  simdjson::padded_string bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 before the buffer is full means the file ended early, so err stays 0 and the
    // shrink message is chosen; errno is saved before close, which may change it.
    if (r <= 0) {
      const int err = r < 0 ? errno : 0;
      ::close(fd);
      return err != 0 ? Error(support::errno_text(err)) : Error("the file shrank while it was read");
    }
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  if (info != nullptr) *info = st;
  return bytes;
}

}  // namespace padded_file
