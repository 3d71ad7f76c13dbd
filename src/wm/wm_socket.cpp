/*
 * Implements the Unix-socket helpers that client and daemon share: building a sockaddr_un,
 * checking the peer's uid, counting bytes not yet read, and moving lines under a Deadline.
 * UnixDiag owns its own netlink sock_diag socket and a sequence counter; peer_of and unread_by
 * each go through ask, which sends one request and parses the matching reply. Sending loops
 * send_some and wait_ready(POLLOUT), and reading loops receive, which feeds LineBuffer::take, then
 * wait_ready(POLLIN). Both loops call Deadline::progressed whenever bytes moved.
 */
#include "wm/wm_socket.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace wm_socket {

using support::Error;
using support::Result;

Result<SocketAddress> socket_address(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Error("filesystem paths cannot contain interior nuls").context("building wm socket name");
  }
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  // A path of exactly sizeof(sun_path) bytes is accepted with no terminating NUL, because size
  // carries the length explicitly.
  if (path.size() > sizeof(a.addr.sun_path)) {
    return Error("local socket name length exceeds capacity of sun_path of sockaddr_un");
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  // The length covers the family field plus the path bytes. For example, a 20-byte path gives 2 +
  // 20 = 22 on Linux.
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return a;
}

support::Status check_peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error("cannot identify the peer: " + support::errno_text(errno));
  }
  // The check compares against the effective uid, so a setuid process accepts peers running as its
  // effective user.
  if (cred.uid != ::geteuid()) return Error("peer runs as another user (uid " + std::to_string(cred.uid) + ")");
  return {};
}

std::optional<size_t> unread_bytes(int fd) {
  int queued = 0;
  // SIOCOUTQ reports the send queue of this socket; a negative count is treated as unknown.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

// If the netlink socket cannot be opened, fd_ is -1 and ask returns nullopt for every question.
UnixDiag::UnixDiag() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

UnixDiag::~UnixDiag() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint32_t> UnixDiag::peer_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The socket's inode is st_ino of its fd. It is narrowed to 32 bits because a sock_diag request
  // carries a 32-bit inode.
  const auto ours = ask(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER);
  // A peer of 0 means no peer attribute came back. The peer's unread count must also be readable,
  // so peer_of succeeds only when both questions are answered.
  if (!ours || ours->peer == 0 || !unread_by(ours->peer)) return std::nullopt;
  return ours->peer;
}

bool UnixDiag::available() {
  // This is probed once per process on a fresh socketpair. If pair[0]'s peer and queue cannot be
  // told, the feature is reported absent.
  static const bool told = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const bool found = UnixDiag().peer_of(pair[0]).has_value();
    ::close(pair[0]);
    ::close(pair[1]);
    return found;
  }();
  return told;
}

std::optional<size_t> UnixDiag::unread_by(uint32_t inode) {
  const auto answer = ask(inode, UDIAG_SHOW_RQLEN);
  return answer ? answer->unread : std::nullopt;
}

// One question, one answer: the kernel answers within the send, so the
// answer is there to be read at once. Read with memcpy, as the netlink
// messages and their attributes are packed at 4-byte boundaries.
std::optional<UnixDiag::Answer> UnixDiag::ask(uint32_t inode, uint32_t show) {
  if (fd_ < 0 || inode == 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  // A new sequence number for each question lets replies left from an earlier question be
  // recognised and skipped.
  question.header.nlmsg_seq = ++seq_;
  question.request.sdiag_family = AF_UNIX;
  // ~0 accepts sockets in every state, so listening and connected sockets are found alike.
  question.request.udiag_states = ~0u;
  question.request.udiag_ino = inode;
  question.request.udiag_show = show;
  question.request.udiag_cookie[0] = question.request.udiag_cookie[1] = ~0u;  // whichever socket has the inode
  if (::send(fd_, &question, sizeof question, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof question)) {
    return std::nullopt;
  }
  char buf[4096];
  while (true) {
    // An empty queue or a closed socket ends the question with nullopt instead of blocking.
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const auto size = static_cast<size_t>(got);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      nlmsghdr header{};
      std::memcpy(&header, buf + at, sizeof header);
      // A header shorter than itself, or one running past the received bytes, stops parsing.
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) return std::nullopt;
      if (header.nlmsg_seq != seq_) {  // the answer to an earlier question
        at += NLMSG_ALIGN(header.nlmsg_len);
        continue;
      }
      // NLMSG_ERROR: no such socket here.
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
      }
      Answer answer;
      const size_t end = at + header.nlmsg_len;
      // Attributes follow the fixed unix_diag_msg, and each step adds the aligned length. For
      // example, a PEER attribute with nla_len 8 (4 header plus 4 data) advances attr by 8. A
      // truncated attribute ends the scan but keeps what was already found.
      for (size_t attr = at + NLMSG_LENGTH(sizeof(unix_diag_msg)); attr + sizeof(nlattr) <= end;) {
        nlattr head{};
        std::memcpy(&head, buf + attr, sizeof head);
        if (head.nla_len < sizeof head || attr + head.nla_len > end) break;
        const char* data = buf + attr + NLA_HDRLEN;
        const size_t data_size = head.nla_len - NLA_HDRLEN;
        if (head.nla_type == UNIX_DIAG_PEER && data_size >= sizeof answer.peer) {
          std::memcpy(&answer.peer, data, sizeof answer.peer);
        } else if (head.nla_type == UNIX_DIAG_RQLEN && data_size >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen queues{};
          std::memcpy(&queues, data, sizeof queues);
          // Only the receive-queue count is kept.
          answer.unread = queues.udiag_rqueue;
        }
        attr += NLA_ALIGN(head.nla_len);
      }
      // The first matching message decides the result. The Answer may lack fields the kernel did
      // not send: peer stays 0, or unread stays empty.
      return answer;
    }
  }
}

bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // duration_cast truncates, so 0.6 ms left becomes 0 and returns false above. The added
    // millisecond keeps poll from waking just before the deadline. EINTR loops back and recomputes
    // the time left.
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
    // A send that takes nothing from a non-empty buffer is treated as an error rather than retried
    // forever.
    if (w == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    // A full socket buffer ends the call with the partial count; the caller then waits for
    // POLLOUT.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Error(support::errno_text(errno));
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
  // Only the bytes up to and including the first newline are kept. For example, with max 10 and 8
  // bytes held, the piece "abc\nxyz" gives the part "abc\n" (4 bytes), and 12 > 10 marks the line
  // too long.
  const std::string_view part = piece.substr(0, nl == std::string_view::npos ? piece.size() : nl + 1);
  if (!too_long_ && bytes_.size() + part.size() > max_) {
    too_long_ = true;
    // Swapping with an empty string releases the memory, which clear() would not.
    std::string().swap(bytes_);
  }
  if (!too_long_) bytes_.append(part);
  // Completion still follows the newline after the line is too long, so an overlong line is
  // consumed to its end.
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
    // A recv of 0 is end of stream and completes the line without a newline. bytes also counts
    // data after the newline that take drops.
    if (r == 0 || line.take(std::string_view(buffer.data(), static_cast<size_t>(r)))) {
      got.complete = true;
      return got;
    }
  }
  return got;
}

Result<Transfer> read_line(int fd, LineBuffer& line, Deadline& deadline) {
  // The buffer is 64 KiB on the stack. SIZE_MAX reads let receive run until nothing more has
  // arrived or the line ends.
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
