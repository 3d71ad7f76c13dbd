#include "wm/wm_socket.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wm_socket {

using support::Error;
using support::Result;

Result<SocketAddress> socket_address(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Error("filesystem paths cannot contain interior nuls").context("building wm socket name");
  }
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() > sizeof(a.addr.sun_path)) {
    return Error("local socket name length exceeds capacity of sun_path of sockaddr_un");
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return a;
}

support::Status check_peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error("cannot identify the peer: " + support::errno_text(errno));
  }
  if (cred.uid != ::geteuid()) return Error("peer runs as another user (uid " + std::to_string(cred.uid) + ")");
  return {};
}

bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

Result<size_t> send_some(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Error(support::errno_text(errno));
  }
  return sent;
}

void SendBuffer::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    // The first block grows as a string does, up to the size of a block,
    // so that a small line takes little; the others are taken whole.
    if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
      blocks_.emplace_back();
      if (blocks_.size() > 1) blocks_.back().reserve(kBlockBytes);
    }
    std::string& block = blocks_.back();
    const size_t n = std::min(bytes.size(), kBlockBytes - block.size());
    if (block.capacity() < block.size() + n) {
      block.reserve(std::min(kBlockBytes, std::max(block.size() + n, 2 * block.capacity())));
    }
    block.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

void SendBuffer::shrink_to_fit() {
  if (!blocks_.empty()) blocks_.back().shrink_to_fit();
}

std::string SendBuffer::str() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& block : blocks_) out += block;
  return out.substr(front_sent_);
}

Result<size_t> SendBuffer::send_some(int fd) {
  constexpr size_t kMaxPieces = 64;  // blocks handed to one call
  size_t sent = 0;
  while (!blocks_.empty()) {
    iovec pieces[kMaxPieces];
    size_t count = 0;
    for (auto it = blocks_.begin(); it != blocks_.end() && count < kMaxPieces; ++it, ++count) {
      const size_t skip = count == 0 ? front_sent_ : 0;
      pieces[count] = {it->data() + skip, it->size() - skip};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t w = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == 0) return Error("failed to write whole buffer");
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Error(support::errno_text(errno));
    }
    auto went = static_cast<size_t>(w);
    sent += went;
    size_ -= went;
    while (went > 0) {
      const size_t left = blocks_.front().size() - front_sent_;
      if (went < left) {
        front_sent_ += went;
        break;
      }
      went -= left;
      blocks_.pop_front();
      front_sent_ = 0;
    }
  }
  return sent;
}

Result<Transfer> send_all(int fd, std::string_view bytes, Deadline& deadline) {
  while (true) {
    auto sent = send_some(fd, bytes);
    if (!sent) return std::move(sent).error();
    if (*sent > 0) deadline.progressed();
    bytes.remove_prefix(*sent);
    if (bytes.empty()) return Transfer::complete;
    if (!wait_ready(fd, POLLOUT, deadline.at())) return Transfer::out_of_time;
  }
}

bool LineBuffer::take(std::string_view piece) {
  // Only the new bytes are searched: a long line stays linear.
  const size_t nl = piece.find('\n');
  const std::string_view part = piece.substr(0, nl == std::string_view::npos ? piece.size() : nl + 1);
  if (!too_long_ && bytes_.size() + part.size() > max_) {
    too_long_ = true;
    std::string().swap(bytes_);
  }
  if (!too_long_) bytes_.append(part);
  return nl != std::string_view::npos;
}

Result<Received> receive(int fd, LineBuffer& line, std::span<char> buffer, size_t max_reads) {
  Received got;
  for (size_t n = 0; n < max_reads; ++n) {
    const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
    if (r < 0) return Error(support::errno_text(errno));
    got.bytes += static_cast<size_t>(r);
    if (r == 0 || line.take(std::string_view(buffer.data(), static_cast<size_t>(r)))) {
      got.complete = true;
      return got;
    }
  }
  return got;
}

Result<Transfer> read_line(int fd, LineBuffer& line, Deadline& deadline) {
  char buffer[64 << 10];
  while (true) {
    auto got = receive(fd, line, buffer, SIZE_MAX);
    if (!got) return std::move(got).error();
    if (got->bytes > 0) deadline.progressed();
    if (got->complete) return Transfer::complete;
    if (!wait_ready(fd, POLLIN, deadline.at())) return Transfer::out_of_time;
  }
}

}  // namespace wm_socket
