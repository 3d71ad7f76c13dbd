// The MCP server's transport: messages one a line on a byte stream (standard
// input), replies one whole line a write on another (standard output). A
// line longer than the stated bound is refused and its bytes skipped as they
// arrive, never held.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_stdio {

// The longest message line taken, its "\n" not counted.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Splits the bytes that arrive into lines, keeping at most `max_bytes` of
// one line. Each event is handed on as it is found.
class LineSplitter {
 public:
  struct Events {
    std::function<void(std::string_view line)> line;  // a whole line, without its "\n"
    std::function<void()> too_long;                   // once a line passes the bound
  };
  LineSplitter(size_t max_bytes, Events events) : max_(max_bytes), events_(std::move(events)) {}

  void take(std::string_view bytes);
  // The end of the stream: a last line without "\n" counts as a line.
  void finish();

 private:
  size_t max_;
  Events events_;
  std::string pending_;
  bool skipping_ = false;  // inside a line already refused
};

// Writes all of `bytes` to fd, waiting out a full pipe; false once the
// peer is gone or the write fails.
bool write_all(int fd, std::string_view bytes);

// Whole lines to one descriptor from any thread: each line written whole,
// in the order the calls take the lock.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes line and its "\n"; false once the output is gone.
  bool send(std::string line);
  bool gone();

 private:
  std::mutex mutex_;
  int fd_;
  bool gone_ = false;
};

// Reads messages from in_fd to its end and writes each reply, one line, to
// out; `answer` gives the reply to a line (or none: a reply may also be
// sent later, by another thread, through out), `refusal` the reply to a
// line too long. Returns when the input ends or the output is gone.
void serve(int in_fd, LineWriter& out, size_t max_line_bytes,
           const std::function<std::optional<std::string>(std::string_view)>& answer,
           const std::function<std::string()>& refusal);
// The same, every reply given by `answer`.
void serve(int in_fd, int out_fd, size_t max_line_bytes,
           const std::function<std::optional<std::string>(std::string_view)>& answer,
           const std::function<std::string()>& refusal);

}  // namespace mcp_stdio
