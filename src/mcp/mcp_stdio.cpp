/*
 * Splits the bytes read from one descriptor into length-bounded lines and writes replies to
 * another as whole lines, with `serve` as the loop that joins them. Each read chunk goes to
 * `LineSplitter::take`, which fires the line or too-long event. The reply from `answer` or
 * `refusal` is written through the `LineWriter`, which other threads may share for later replies.
 * A failed write sets the writer's gone flag, and that flag ends the read loop.
 */
#include "mcp/mcp_stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mcp_stdio {

// `pending_` holds the start of a line split across reads, and `skipping_` holds from a refusal to
// the next "\n". With max 8 and pieces "12345", "6789": the first five bytes are kept, then 5+4 >
// 8 refuses once, and "0123" is skipped.
void LineSplitter::take(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!skipping_) {
      // The "\n" is not counted, so a line of exactly `max_` bytes passes.
      if (pending_.size() + part.size() > max_) {
        pending_.clear();
        // Releases the refused bytes' memory as well, so an overlong line is never held.
        pending_.shrink_to_fit();
        skipping_ = true;
        events_.too_long();
      } else if (nl != std::string_view::npos && pending_.empty()) {
        // The view points into the caller's read buffer, so it is valid only during the call.
        events_.line(part);  // the common case: the line lies whole in this read
      } else {
        pending_.append(part);
        if (nl != std::string_view::npos) {
          events_.line(pending_);
          pending_.clear();
        }
      }
    }
    // No newline left: the tail was kept or skipped, and the next read continues it.
    if (nl == std::string_view::npos) return;
    // A newline ends any refused line, so the following line starts fresh.
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  // A refused line gets no line event at the end of input; clearing both fields leaves the
  // splitter ready for another stream.
  if (!skipping_ && !pending_.empty()) events_.line(pending_);
  pending_.clear();
  skipping_ = false;
}

// write may take only part of the bytes, so the loop keeps going from where it stopped. A zero
// return, or any error besides EINTR and EAGAIN, returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // A poll with no timeout waits for room in a non-blocking pipe; an interrupted poll just
      // retries.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The "\n" is added to the copy so that line and newline go out in one locked `write_all`. This
// keeps lines from different threads apart. After the first failure, every send returns false
// without writing.
bool LineWriter::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  line.push_back('\n');
  gone_ = !write_all(fd_, line);
  return !gone_;
}

bool LineWriter::gone() {
  std::lock_guard lock(mutex_);
  return gone_;
}

void serve(int in_fd, LineWriter& out, size_t max_line_bytes,
           const std::function<std::optional<std::string>(std::string_view)>& answer,
           const std::function<std::string()>& refusal) {
  LineSplitter lines(max_line_bytes, {
                                         [&](std::string_view line) {
                                           if (auto reply = answer(line)) out.send(std::move(*reply));
                                         },
                                         [&] { out.send(refusal()); },
                                     });
  // A line longer than 64 KiB is gathered over several reads in the splitter.
  std::vector<char> buffer(64 * 1024);
  while (!out.gone()) {
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n > 0) {
      lines.take(std::string_view(buffer.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{in_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    // A zero return means the input has ended.
    break;  // end of input, or a read error: the same end
  }
  // Skipped when output is gone, since a last line's reply could not be written.
  if (!out.gone()) lines.finish();
}

void serve(int in_fd, int out_fd, size_t max_line_bytes,
           const std::function<std::optional<std::string>(std::string_view)>& answer,
           const std::function<std::string()>& refusal) {
  LineWriter out(out_fd);
  serve(in_fd, out, max_line_bytes, answer, refusal);
}

}  // namespace mcp_stdio
