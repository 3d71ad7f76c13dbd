// A reply line of the daemon made as its client reads it: a cursor, not a
// copy. The line's head ({"exit":N,"stdout":") and tail (stderr, error,
// "}\n") are fixed when the reply is made; its standard output is escaped a
// piece at a time as the command's output is made (wm_commands::Stdout),
// from the snapshot the request started on. Sent in pieces as the client's
// socket has room; a piece the socket took only in part is made again from
// where it began, so that a reply waiting for room holds its cursor and no
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_protocol.hpp"

namespace wm_reply {

// The memory replies are made in, kept from one piece to the next by
// whoever makes them (a worker, the event loop): once warm, a piece takes
// no memory of its own. (Not thread_local: a thread's first use would
// register a destructor, which takes memory and ends the process when
// there is none.)
struct Scratch {
  std::string raw;    // a piece of output before it is escaped
  std::string piece;  // the bytes of the line sent next
};

// Send-buffer room a reply took beyond its socket's default (see send()),
// given back when the reply ends.
class Grown {
 public:
  Grown() = default;
  Grown(Grown&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  Grown& operator=(Grown&& other) noexcept;
  Grown(const Grown&) = delete;
  Grown& operator=(const Grown&) = delete;
  ~Grown();

  // Takes `more` bytes of the room shared by every reply, when that many
  // are left; whether it did.
  bool take(size_t more);
  // Gives back `less` of the bytes taken.
  void give_back(size_t less);

 private:
  size_t bytes_ = 0;
};

class Reply {
 public:
  // The reply of a command: its exit status, standard output as it is
  // made, and standard error (decoded leniently, as the output is).
  Reply(int32_t exit, std::unique_ptr<wm_commands::Stdout> out, std::string_view err);
  // A reply whose every part is known: as wm_protocol::encode_response
  // writes it, and a newline.
  explicit Reply(const wm_protocol::Response& response);

  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;

  // The reply to "shutdown": the process ends once it is sent, or cannot be.
  bool shutdown() const { return shutdown_; }
  void set_shutdown() { shutdown_ = true; }

  bool done() const { return part_ == Part::done; }
  // Appends the line's next bytes to `out`, about `want` of them.
  void make(std::string& out, size_t want, Scratch& scratch);

  // Where the reply stands, to come back to: made again from there, its
  // first `sent` bytes are left out.
  struct Mark {
    int part;
    std::unique_ptr<wm_commands::Stdout> out;
    std::string carry;
    size_t skip;
  };
  Mark mark() const;
  void back_to(Mark mark, size_t sent);

  // Whether some of the line went before.
  bool begun() const { return begun_; }
  void set_begun() { begun_ = true; }
  Grown& grown() { return grown_; }

 private:
  enum class Part { head, out, tail, done };
  void make_out(std::string& out, size_t want, std::string& raw);

  std::string head_;
  std::string tail_;
  std::unique_ptr<wm_commands::Stdout> out_;
  Part part_ = Part::head;
  std::string carry_;  // the bytes of a UTF-8 sequence the last piece of output ended in
  size_t skip_ = 0;    // bytes made again that were sent before
  bool shutdown_ = false;
  bool begun_ = false;
  Grown grown_;
};

// How sending a reply stopped.
enum class Sent {
  all,      // the whole line went
  no_room,  // the client's socket is full: go on once it has room
  more,     // `limit` bytes went, and the socket may take more
};

// Sends the reply's next bytes on the non-blocking socket fd while it takes
// them, at most about `limit` bytes; the error of a send that failed. A
// client that has read all it was sent by the time more is ready gets a
// larger send buffer (twice as large each time, within kMostBufferBytes,
// and all replies' growth within kAllGrownBytes), as TCP does for a
// receiver that keeps up: fewer, larger reads and sends for the same
// reply. A client that does not read keeps the default.
inline constexpr size_t kMostBufferBytes = size_t{2} << 20;
inline constexpr size_t kAllGrownBytes = size_t{64} << 20;
support::Result<Sent> send(int fd, Reply& reply, size_t limit, Scratch& scratch);

}  // namespace wm_reply
