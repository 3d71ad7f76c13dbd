#include "support/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace files {

using support::Error;
using support::Result;
using support::Status;

namespace {

// The whole file, or the errno of the failure.
struct ReadOutcome {
  std::string bytes;
  int err = 0;
};

// A descriptor of a regular file, or the errno of the failure (EINVAL for
// a FIFO, socket or device).
int open_regular_fd(const fs::path& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -errno;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -err;
  }
  return fd;
}

// The message of a failed step of the writer: what it did, on which file,
// and why.
Error failed(std::string_view step, const fs::path& path, const std::string& why) {
  return Error(std::string(step) + " " + path.string() + ": " + why);
}

// The message of a failed rename, which names both ends.
Error rename_failed(const fs::path& from, const fs::path& to, int err) {
  return Error("rename " + from.string() + " to " + to.string() + ": " + support::errno_text(err));
}

std::string open_error_text(int err) {
  return err == EINVAL ? "not a regular file" : support::errno_text(err);
}

ReadOutcome read_whole(const fs::path& path, size_t spare = 0) {
  struct stat st{};
  const int fd = open_regular_fd(path, st);
  if (fd < 0) return {{}, -fd};
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + spare);
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {{}, err};
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return {std::move(out), 0};
}

}  // namespace

Result<int> open_regular(const fs::path& path, struct stat* st) {
  struct stat local{};
  const int fd = open_regular_fd(path, st != nullptr ? *st : local);
  if (fd < 0) return Error(open_error_text(-fd));
  return fd;
}

Result<std::string> read_file(const fs::path& path, size_t spare) {
  ReadOutcome r = read_whole(path, spare);
  if (r.err != 0) return Error(open_error_text(r.err));
  return std::move(r.bytes);
}

Result<std::string> read_prefix(const fs::path& path, size_t max_bytes) {
  struct stat st {};
  auto opened = open_regular(path, &st);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  // Room for what the file holds now (and a byte to see it end), grown while
  // it grows: a large cap costs nothing for a small file.
  const size_t now = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string bytes(std::min(max_bytes, std::max<size_t>(now + 1, 4096)), '\0');
  size_t done = 0;
  while (done < max_bytes) {
    if (done == bytes.size()) bytes.resize(std::min(max_bytes, bytes.size() * 2));
    const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return Error(support::errno_text(err));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  ReadOutcome r = read_whole(path);
  if (r.err == ENOENT) return std::optional<std::string>();
  if (r.err != 0) return Error(open_error_text(r.err));
  return std::optional<std::string>(std::move(r.bytes));
}

Status create_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // create_directories reports an existing directory reached through a
    // symbolic link as an error on some systems; accept any directory.
    if (fs::is_directory(dir)) return {};
    return Error(support::errno_text(ec.value()));
  }
  return {};
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const int err = errno;
    if (fs::is_directory(built)) continue;
    return Error(support::errno_text(err));
  }
  if (!fs::is_directory(dir)) return Error(support::errno_text(ENOTDIR));
  return {};
}

namespace {

// Writes bytes to the descriptor, retrying interrupted and partial writes.
// Returns how many it wrote: all of them, or fewer when a write failed (errno
// tells why).
size_t write_prefix(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor whose reader is behind: wait until it
      // takes more. A reader that has gone wakes the wait too (EPIPE next).
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      break;
    }
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

}  // namespace

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status write_all(int fd, std::string_view bytes) {
  if (write_prefix(fd, bytes) < bytes.size()) return Error(support::errno_text(errno));
  return {};
}

support::Status write_all_at(int fd, uint64_t offset, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return support::Error(support::errno_text(errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

size_t read_at(int fd, uint64_t offset, char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t r = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

uint64_t Sink::copy_in(int, uint64_t, uint64_t) { return 0; }

namespace {

// Appends the bytes of one file to another through memory: one thread reads
// the next pieces while the caller writes the one before. On ext4, large
// writes from memory fill the new file about a fifth faster than the
// kernel's own copy between files.
class PipedCopy {
 public:
  static constexpr size_t kPiece = 512 << 10;
  static constexpr size_t kPieces = 4;

  // The bytes appended to out, from the start: a failed read or write ends
  // the copy there.
  uint64_t run(int in, uint64_t offset, uint64_t length, int out) {
    // Left unwritten: the reads fill it, and its pages are made as they do.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kPiece * kPieces);
    const uint64_t pieces = (length + kPiece - 1) / kPiece;
    const auto piece_size = [&](uint64_t k) {
      return static_cast<size_t>(std::min<uint64_t>(kPiece, length - k * kPiece));
    };
    std::mutex m;
    std::condition_variable changed;
    uint64_t read = 0, written = 0;  // pieces
    bool stop = false;
    std::array<size_t, kPieces> sizes{};
    std::jthread reader([&] {
      for (uint64_t k = 0; k < pieces; ++k) {
        {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return stop || k - written < kPieces; });
          if (stop) return;
        }
        const size_t want = piece_size(k);
        const size_t got = read_at(in, offset + k * kPiece, buffer_.get() + (k % kPieces) * kPiece, want);
        std::lock_guard lock(m);
        sizes[k % kPieces] = got;
        ++read;
        changed.notify_all();
        if (got < want) return;
      }
    });
    uint64_t done = 0;
    for (uint64_t k = 0; k < pieces; ++k) {
      size_t size;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return read > k; });
        size = sizes[k % kPieces];
      }
      const size_t put = write_prefix(out, std::string_view(buffer_.get() + (k % kPieces) * kPiece, size));
      done += put;
      std::lock_guard lock(m);
      ++written;
      if (put < piece_size(k)) stop = true;
      changed.notify_all();
      if (stop) break;
    }
    return done;
  }

 private:
  std::unique_ptr<char[]> buffer_;
};

class FdSink : public Sink {
 public:
  // path: the file the descriptor writes, for messages.
  FdSink(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  Status write(std::string_view bytes) override {
    if (auto s = write_all(fd_, bytes); !s) return failed("write", path_, s.error().chain());
    return {};
  }

  // Large runs go through memory (see PipedCopy), others through
  // copy_file_range, which appends at the file's position as write does.
  // Any failure (another file system, an old kernel, a file it cannot copy
  // from) or an early end leaves the rest to the caller.
  uint64_t copy_in(int fd, uint64_t offset, uint64_t length) override {
    if (length >= 4 * PipedCopy::kPiece) {
      if (!piped_) piped_ = std::make_unique<PipedCopy>();
      return piped_->run(fd, offset, length, fd_);
    }
    uint64_t done = 0;
    while (done < length) {
      auto from = static_cast<off64_t>(offset + done);
      const ssize_t n = ::copy_file_range(fd, &from, fd_, nullptr, static_cast<size_t>(length - done), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  fs::path path_;
  std::unique_ptr<PipedCopy> piped_;
};

// The bytes produce writes, in a fresh temporary file that then takes the
// target's name: over whatever is there (replace), or only where nothing is.
// Every failure of its own names the file it failed on.
Status publish_streamed(const fs::path& target, const fs::path& temp, const std::function<Status(Sink&)>& produce,
                        unsigned mode, bool keep_existing_mode, bool replace) {
  if (target.has_parent_path()) {
    if (auto s = create_dirs(target.parent_path()); !s) {
      return failed("create directory", target.parent_path(), s.error().chain());
    }
  }
  struct stat existing{};
  const bool keep_mode =
      replace && keep_existing_mode && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // Whatever sits under the temporary name is a leftover of ours or was put
  // there by someone else: it goes, and the temporary file is created anew,
  // so that a link planted there cannot redirect the write.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : mode);
  if (fd < 0) return failed("create", temp, support::errno_text(errno));
  const auto fail = [&](Status s) {
    ::unlink(temp.c_str());
    return s;
  };
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(failed("chmod", temp, support::errno_text(err)));
  }
  FdSink sink(fd, temp);
  if (auto s = produce(sink); !s) {
    ::close(fd);
    return fail(std::move(s));
  }
  if (::close(fd) != 0) return fail(failed("write", temp, support::errno_text(errno)));
  if (!replace) {
    if (auto s = move_no_replace(temp, target); !s) return fail(std::move(s));
    return {};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(rename_failed(temp, target, errno));
  }
  return {};
}

}  // namespace

Status replace_file_streamed(const fs::path& target, const fs::path& temp, const std::function<Status(Sink&)>& produce,
                             unsigned mode, bool keep_existing_mode) {
  return publish_streamed(target, temp, produce, mode, keep_existing_mode, true);
}

Status replace_large_file_streamed(const fs::path& target, const fs::path& temp,
                                   const std::function<Status(Sink&)>& produce, std::jthread* removal) {
  const fs::path aside = unique_temp_sibling(target);
  bool moved = false;
  const auto staged = [&](Sink& sink) -> Status {
    if (auto s = produce(sink); !s) return s;
    // The bytes are complete: an old regular file steps aside just before
    // the rename that puts the new one in its place (anything else meets
    // that rename as it is).
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      return rename_failed(target, aside, errno);
    }
    moved = true;
    return {};
  };
  Status s = replace_file_streamed(target, temp, staged);
  if (moved) {
    if (s && removal != nullptr) {
      *removal = std::jthread([aside] { ::unlink(aside.c_str()); });
    } else if (s) {
      ::unlink(aside.c_str());
    } else {
      ::rename(aside.c_str(), target.c_str());
    }
  }
  return s;
}

Status replace_file(const fs::path& target, std::string_view bytes, const fs::path& temp, unsigned mode,
                    bool keep_mode) {
  return replace_file_streamed(
      target, temp, [&](Sink& sink) { return sink.write(bytes); }, mode, keep_mode);
}

Status create_file(const fs::path& target, std::string_view bytes, const fs::path& temp, unsigned mode) {
  return publish_streamed(
      target, temp, [&](Sink& sink) { return sink.write(bytes); }, mode, false, false);
}

Status move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // A file system without the flag: a second name, then the first one goes
  // (a link is linked as it is, not followed).
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      err = errno;
      ::unlink(to.c_str());
    } else {
      err = errno;
    }
  }
  if (err == EEXIST) return Error(to.string() + " already exists; " + from.string() + " not moved over it");
  return rename_failed(from, to, err);
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  std::string stem = name;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name != "..") stem = name.substr(0, dot);
  fs::path out = path;
  out.replace_filename(stem + "." + std::string(extension));
  return out;
}

fs::path unique_temp_sibling(const fs::path& target) {
  static std::atomic<unsigned long> counter{0};
  fs::path out = target;
  out += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return out;
}

bool is_temporary_of(std::string_view name, std::string_view file) {
  constexpr std::string_view kTmp = ".tmp-";
  if (!name.starts_with(file) || name.substr(file.size(), kTmp.size()) != kTmp) return false;
  const std::string_view numbers = name.substr(file.size() + kTmp.size());
  const size_t dash = numbers.find('-');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash == std::string_view::npos) return digits(numbers);
  return digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

Result<fs::path> final_link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing there: a plain new file, unless a link led here.
      const int err = errno;
      if (hops == 0) return at;
      const std::string why = err == ENOENT || err == ENOTDIR ? "which does not exist"
                                                              : "which cannot be reached: " + support::errno_text(err);
      return Error(path.string() + " is a link to " + at.string() + ", " + why + "; create it or remove the link");
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return Error("reading the link " + at.string() + ": " + support::errno_text(ec.value()));
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return Error(path.string() + " is a link in a loop or a chain of more than 40 links");
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace files
