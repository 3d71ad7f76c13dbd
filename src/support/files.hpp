// File helpers: whole-file reads and writes, and the one way the program
// replaces a file it owns (a sibling temporary file, then a rename).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/error.hpp"

namespace files {

namespace fs = std::filesystem;

// Opens a file for reading: close-on-exec, never blocking on the open (a
// FIFO or a device), and only when it is a regular file (links followed);
// anything else fails as unreadable. The caller closes the descriptor; `st`,
// when given, receives the file's status.
support::Result<int> open_regular(const fs::path& path, struct stat* st = nullptr);

// The whole regular file (see open_regular); `spare` bytes of capacity are
// reserved beyond its size (for readers that need padding after the text).
support::Result<std::string> read_file(const fs::path& path, size_t spare = 0);
// At most max_bytes bytes from the start of the regular file (see
// open_regular), however large it is or grows.
support::Result<std::string> read_prefix(const fs::path& path, size_t max_bytes);
// read_file, with a file that does not exist given as nullopt, not an error.
support::Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// A descriptor owned by one scope: closed at its end, or at reset().
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset();
};

// Writes all bytes to the descriptor, retrying interrupted and partial writes.
support::Status write_all(int fd, std::string_view bytes);
// Writes all bytes at offset of the descriptor (a file's own offset stays),
// retrying interrupted and partial writes.
support::Status write_all_at(int fd, uint64_t offset, std::string_view bytes);
// Reads up to length bytes at offset of the descriptor into out, retrying
// interrupted and partial reads: fewer only at the end of the file or on an
// error. Returns how many it read.
size_t read_at(int fd, uint64_t offset, char* out, size_t length);

// Creates the directory and its missing ancestors (mode 0777 before the umask).
support::Status create_dirs(const fs::path& dir);
// The same, but every directory it creates is private to the user (0700);
// existing ones are left as they are.
support::Status create_private_dirs(const fs::path& dir);

// Replaces target with bytes: parents created, bytes written to temp (a
// sibling), then renamed over target. A replaced regular file keeps its
// permission bits unless keep_mode is false; a new one (or one replacing a
// link) gets `mode` before the umask. Whatever is at temp is removed first
// and never written through; a link at target is replaced, never followed.
// On failure the target is the old file or the complete new one, never a
// partial file, and the message names the file the step failed on
// ("rename <temp> to <target>: ...").
support::Status replace_file(const fs::path& target, std::string_view bytes, const fs::path& temp,
                             unsigned mode = 0666, bool keep_mode = true);

// Receives the bytes of a file in pieces.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual support::Status write(std::string_view bytes) = 0;
  // Appends bytes [offset, offset + length) of the open file fd without
  // passing them through the caller (in the kernel, where the sink is a file
  // the kernel can copy into). Returns how many it appended, from the start:
  // the caller writes the rest itself (all of it when this sink copies
  // nothing, which is the default).
  virtual uint64_t copy_in(int fd, uint64_t offset, uint64_t length);
};

// replace_file for content too large to hold at once: produce writes the
// bytes to the sink piece by piece. When produce or a write fails, the
// temporary file is removed and the target stays as it was.
support::Status replace_file_streamed(const fs::path& target, const fs::path& temp,
                                      const std::function<support::Status(Sink&)>& produce, unsigned mode = 0666,
                                      bool keep_mode = true);

// The same for a file of tens or hundreds of megabytes that only its writer
// reads: some file systems (ext4) start writing a file out to disk, at once
// and at the writer's cost, when it is renamed over another, so the old file
// is first moved aside to a temporary name and removed once the new one is
// in place. The file's name is missing for that moment, never partial. With
// removal, the old file is removed on that thread instead (the kernel takes
// a while over a large file's pages), which the caller joins.
support::Status replace_large_file_streamed(const fs::path& target, const fs::path& temp,
                                            const std::function<support::Status(Sink&)>& produce,
                                            std::jthread* removal = nullptr);

// replace_file for a file that must be new: the complete file appears at
// target, or, when something is there already, an error and nothing changes.
support::Status create_file(const fs::path& target, std::string_view bytes, const fs::path& temp,
                            unsigned mode = 0666);

// Renames from to to, never replacing what is at to: something there is an
// error, and both stay as they are.
support::Status move_no_replace(const fs::path& from, const fs::path& to);

// The path with its file extension replaced (or, without one, added):
// "a/hooks.json" with "json.tmp-7" gives "a/hooks.json.tmp-7"; "a/x" gives
// "a/x.json.tmp-7" for "json.tmp-7". A name starting with a dot and holding
// no other dot has no extension.
fs::path with_extension(const fs::path& path, std::string_view extension);

// A sibling temporary name unique to this process and call:
// "<name>.tmp-<pid>-<counter>".
fs::path unique_temp_sibling(const fs::path& target);

// Whether a file name is a temporary sibling of file as this program's
// writers name them: "<file>.tmp-<pid>" or "<file>.tmp-<pid>-<counter>",
// left behind by a writer that was killed.
bool is_temporary_of(std::string_view name, std::string_view file);

// Where a write to path lands: when path is a symbolic link (a dotfile
// managed elsewhere, say), the file it points to, following a chain of links
// (at most 40); otherwise path itself, present or not. A link whose file is
// missing is an error naming the link: writing would create a file (and its
// directories) wherever the link points, for nobody to remove.
support::Result<fs::path> final_link_target(const fs::path& path);

// The path of the running executable, when the system can tell it.
std::optional<fs::path> current_exe();

}  // namespace files
