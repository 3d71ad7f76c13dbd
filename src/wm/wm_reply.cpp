#include "wm/wm_reply.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "support/json.hpp"
#include "support/text.hpp"
#include "wm/wm_socket.hpp"

namespace wm_reply {

namespace {

std::string head_of(int32_t exit) { return "{\"exit\":" + std::to_string(exit) + ",\"stdout\":\""; }

std::string tail_of(std::string_view err, const std::optional<std::string>& error) {
  std::string tail = "\"";
  if (!err.empty()) {
    tail += ",\"stderr\":";
    json::append_string(tail, err);
  }
  if (error) {
    tail += ",\"error\":";
    json::append_string(tail, *error);
  }
  tail += "}\n";
  return tail;
}

// Appends text as a JSON string's contents, each invalid UTF-8 sequence
// replaced by U+FFFD.
void append_text(std::string& out, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    json::append_escaped(out, text);
  } else {
    json::append_escaped(out, text::decode_lossy(text));
  }
}

// How many bytes at the end of text may begin a UTF-8 sequence whose other
// bytes are still to come. A byte that is not a continuation byte always
// starts a sequence of its own, valid or not, so the text before it decodes
// alike whatever follows.
size_t unfinished_tail(std::string_view text) {
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return back < length ? back : 0;
    }
  }
  return 0;
}

}  // namespace

Reply::Reply(int32_t exit, std::unique_ptr<wm_commands::Stdout> out, std::string_view err)
    : head_(head_of(exit)),
      tail_(tail_of(text::is_valid_utf8(err) ? std::string(err) : text::decode_lossy(err), std::nullopt)),
      out_(std::move(out)) {}

Reply::Reply(const wm_protocol::Response& response)
    : head_(head_of(response.exit)),
      tail_(tail_of(response.err, response.error)),
      out_(wm_commands::text_stdout(response.out)) {}

void Reply::make(std::string& out, size_t want, Scratch& scratch) {
  const size_t start = out.size();
  while (part_ != Part::done) {
    const size_t before = out.size();
    while (part_ != Part::done && out.size() - before < want) {
      switch (part_) {
        case Part::head:
          out += head_;
          part_ = Part::out;
          break;
        case Part::out:
          make_out(out, want - (out.size() - before), scratch.raw);
          break;
        case Part::tail:
          out += tail_;
          part_ = Part::done;
          break;
        case Part::done:
          break;
      }
    }
    const size_t dropped = std::min(skip_, out.size() - before);
    out.erase(before, dropped);
    skip_ -= dropped;
    if (out.size() > start) return;
  }
}

void Reply::make_out(std::string& out, size_t want, std::string& raw) {
  raw.assign(carry_);
  carry_.clear();
  out_->fill(raw, want);
  const bool over = out_->done();
  const size_t keep = over ? 0 : unfinished_tail(raw);
  carry_.assign(raw, raw.size() - keep, keep);
  append_text(out, std::string_view(raw).substr(0, raw.size() - keep));
  if (over) part_ = Part::tail;
}

Reply::Mark Reply::mark() const {
  return {static_cast<int>(part_), out_->copy(), carry_, skip_};
}

void Reply::back_to(Mark mark, size_t sent) {
  part_ = static_cast<Part>(mark.part);
  out_ = std::move(mark.out);
  carry_ = std::move(mark.carry);
  skip_ = mark.skip + sent;
}

namespace {

// What one send moves at most. The kernel keeps the bytes of each send in
// pieces of their own (of 36 KiB at most), and where its socket diagnostics
// cannot tell how far a client has read, that is seen in whole pieces:
// small ones then, for a client reading a kilobyte a second to be seen
// reading within the reply time-out.
size_t send_bytes() {
  static const size_t bytes = wm_socket::UnixDiag::available() ? SIZE_MAX : size_t{16} << 10;
  return bytes;
}

// Sends what the socket takes of bytes now, send_bytes() at a time; how
// many went.
support::Result<size_t> send_in_pieces(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const std::string_view part = bytes.substr(sent, send_bytes());
    auto went = wm_socket::send_some(fd, part);
    if (!went) return std::move(went).error();
    sent += *went;
    if (*went < part.size()) break;
  }
  return sent;
}

// A socket's send buffer: its size and the bytes it holds that its client
// has not read yet (unknown when the kernel does not tell them).
struct SendBuffer {
  size_t size = 0;
  size_t queued = 0;
  bool known = false;
};

SendBuffer send_buffer_of(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  int queued = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      size < 0 || queued < 0) {
    return {};
  }
  return {static_cast<size_t>(size), static_cast<size_t>(queued), true};
}

// About how many bytes the socket takes now: the room left in its send
// buffer, less what the kernel counts beside each piece it keeps. A piece
// made to fit goes whole, and is not made again.
size_t room_in(const SendBuffer& buffer) {
  if (!buffer.known) return wm_commands::kPieceBytes;
  return buffer.size > buffer.queued ? (buffer.size - buffer.queued) / 8 * 7 : 0;
}

// Doubles the send buffer of fd, within the bounds, for a client that has
// read all it was sent.
void grow(int fd, SendBuffer& buffer, Grown& grown) {
  if (!buffer.known || buffer.size >= kMostBufferBytes) return;
  const size_t want = std::min(buffer.size * 2, kMostBufferBytes);
  if (!grown.take(want - buffer.size)) return;
  const int asked = static_cast<int>(want / 2);  // the kernel doubles what it is asked for
  int size = 0;
  socklen_t length = sizeof size;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size < 0) {
    grown.give_back(want - buffer.size);
    return;
  }
  // The system's bound on send buffers may have given less.
  const auto got = static_cast<size_t>(size);
  const size_t kept = got > buffer.size ? std::min(got, want) - buffer.size : 0;
  grown.give_back(want - buffer.size - kept);
  buffer.size = got;
}

// The pieces a reply is made in: about the room its socket has, within
// these bounds.
constexpr size_t kSmallestPiece = 16 << 10;
constexpr size_t kLargestPiece = 256 << 10;

}  // namespace

support::Result<Sent> send(int fd, Reply& reply, size_t limit, Scratch& scratch) {
  std::string& piece = scratch.piece;
  size_t sent = 0;
  size_t room = 0;
  while (!reply.done()) {
    if (sent >= limit) return Sent::more;
    if (room < kSmallestPiece) {  // the client may have read since
      SendBuffer buffer = send_buffer_of(fd);
      if (reply.begun() && buffer.queued < kSmallestPiece) grow(fd, buffer, reply.grown());
      room = room_in(buffer);
    }
    Reply::Mark mark = reply.mark();
    piece.clear();
    reply.make(piece, std::clamp(room, kSmallestPiece, kLargestPiece), scratch);
    auto went = send_in_pieces(fd, piece);
    if (!went) return std::move(went).error();
    sent += *went;
    if (*went > 0) reply.set_begun();
    if (*went < piece.size()) {
      reply.back_to(std::move(mark), *went);
      return Sent::no_room;
    }
    room -= std::min(room, *went / 8 * 9);
  }
  return Sent::all;
}

namespace {

std::atomic<size_t> all_grown{0};

}  // namespace

Grown& Grown::operator=(Grown&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Grown::~Grown() { give_back(bytes_); }

bool Grown::take(size_t more) {
  size_t had = all_grown.load(std::memory_order_relaxed);
  do {
    if (more > kAllGrownBytes - std::min(had, kAllGrownBytes)) return false;
  } while (!all_grown.compare_exchange_weak(had, had + more, std::memory_order_relaxed));
  bytes_ += more;
  return true;
}

void Grown::give_back(size_t less) {
  less = std::min(less, bytes_);
  all_grown.fetch_sub(less, std::memory_order_relaxed);
  bytes_ -= less;
}

}  // namespace wm_reply
