/*
 * Standard input is read through one loop that hands each chunk it reads to a callback, and the
 * public readers differ only in what they keep: everything, everything if it is valid UTF-8, a
 * bounded amount, or nothing. Output goes to descriptors 1 and 2 through files::write_all.
 * Standard error can be redirected to a function set by send_stderr_to. That function is held in
 * an atomic, so setting it and writing can happen on different threads without a data race.
 */
#include "support/stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/files.hpp"
#include "support/text.hpp"

namespace stdio {

namespace {
// Reads standard input to its end; false when a read failed (what came
// before the failure was handed over).
bool read_stdin_until_end(const std::function<void(std::string_view)>& piece) {
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) {
      // A read interrupted by a signal before it got any byte is retried, not taken as a failure.
      if (errno == EINTR) continue;
      return false;
    }
    piece(std::string_view(buf, static_cast<size_t>(r)));
  }
}

bool read_all_stdin(std::string& data) {
  return read_stdin_until_end([&data](std::string_view bytes) { data.append(bytes); });
}
}  // namespace

void read_stdin_pieces(const std::function<void(std::string_view)>& piece) { (void)read_stdin_until_end(piece); }

std::string read_stdin() { return read_stdin_strict().value_or(""); }

std::optional<std::string> read_stdin_strict() {
  std::string data;
  if (!read_all_stdin(data) || !text::is_valid_utf8(data)) return std::nullopt;
  return data;
}

std::optional<std::string> read_stdin_at_most(size_t max_bytes) {
  std::string data;
  bool too_long = false;
  const bool ended = read_stdin_until_end([&](std::string_view bytes) {
    // data.size() never passes max_bytes, so the subtraction cannot wrap. Once over the limit,
    // later pieces are still read but dropped. Example: max 10, data 8, a piece of 3: 3 > 2 sets
    // too_long.
    if (too_long || bytes.size() > max_bytes - data.size()) {
      too_long = true;
      return;
    }
    data.append(bytes);
  });
  if (!ended || too_long || !text::is_valid_utf8(data)) return std::nullopt;
  return data;
}

std::string read_stdin_bytes() {
  std::string data;
  // The read result is ignored on purpose: the bytes before a failure are returned.
  read_all_stdin(data);
  return data;
}

namespace {

// Null means write_stderr goes straight to descriptor 2.
std::atomic<void (*)(std::string_view)> stderr_writer{nullptr};

}  // namespace

// A failed write (a closed pipe) just ends the output.
void write_stdout(std::string_view bytes) { (void)files::write_all(1, bytes); }

void write_stderr(std::string_view bytes) {
  if (auto* writer = stderr_writer.load()) {
    writer(bytes);
    return;
  }
  (void)files::write_all(2, bytes);
}

void send_stderr_to(void (*writer)(std::string_view)) { stderr_writer.store(writer); }

}  // namespace stdio
