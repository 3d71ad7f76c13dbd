#include "wm/wm_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/paths.hpp"
#include "support/stdio.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_config.hpp"
#include "wm/wm_heap.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_outbox.hpp"
#include "wm/wm_pending.hpp"
#include "wm/wm_socket.hpp"
#include "wm/wm_sync.hpp"
#include "wm/wm_workers.hpp"

namespace wm_server {

using support::Error;
using support::Result;
using wm_protocol::Request;

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void BoundSocket::remove_file() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<BoundSocket> bind_socket(const std::filesystem::path& path) {
  auto address = wm_socket::socket_address(path.string());
  if (!address) return std::move(address).error().context("binding wm socket");
  const auto fail = [&](const std::string& what) { return Error(what).context("binding wm socket"); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(path.string() +
                  " exists and is not a socket; it is left as it is (move it away to start the daemon)");
    }
    ::unlink(path.c_str());  // left by a daemon that died without shutdown
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(support::errno_text(errno));
  // Only the user may connect: the file is created 0600. The process has
  // no other thread yet, so the umask change is seen by no one else.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->size);
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return fail(support::errno_text(bind_err));
  }
  if (::listen(fd, INT_MAX) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(support::errno_text(err));
  }
  return BoundSocket(fd, path, st.st_dev, st.st_ino);
}

size_t default_workers() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 32); }

ServerLimits limits_from_env() {
  ServerLimits limits;
  const auto millis = [](const char* name, std::chrono::milliseconds fallback) {
    const uint64_t ms = env::count_or(name, 0);
    if (ms == 0) return fallback;
    return std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
  };
  limits.request_timeout = millis("QUORVEL_WM_REQUEST_TIMEOUT_MS", limits.request_timeout);
  limits.reply_timeout = millis("QUORVEL_WM_REPLY_TIMEOUT_MS", limits.reply_timeout);
  limits.memory_quiet = millis("QUORVEL_WM_MEMORY_QUIET_MS", limits.memory_quiet);
  return limits;
}

namespace {

using Clock = std::chrono::steady_clock;
using wm_heap::HeapKeeper;
using wm_outbox::Outbox;
using wm_pending::Awaiting;
using wm_pending::PendingSet;
using wm_reply::Reply;
using wm_workers::Job;
using wm_workers::Made;
using wm_workers::Mailbox;
using wm_workers::Workers;

// What the loop sends of a reply it made itself before a worker goes on
// with it: all of a small one.
constexpr size_t kLoopSliceBytes = 64 << 10;
// A status line longer than this is made as any other reply.
constexpr size_t kQuickLineBytes = 16 << 10;

bool transient_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM; }

bool resource_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

[[noreturn]] void thread_failed(const std::system_error& e) {
  wm_log::line(std::string("failed to spawn thread: ") + e.what() + "\n");
  ::_exit(1);
}

void conn_error(const std::string& why) {
  try {
    wm_log::line("quorvel-code wm: conn error: " + why + "\n");
  } catch (const std::bad_alloc&) {
  }
}

// Sends what the socket takes of bytes now, taking no memory (a failure is
// not told: the connection closes next); whether all of it went.
bool send_quietly(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Milliseconds from now until t for epoll_wait, rounded up; 0 when past.
int millis_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// The accept loop's state: the listening socket, the connections still
// sending their request, those a worker has, and the replies waiting for
// room.
class Loop {
 public:
  Loop(int listen_fd, int epoll_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store,
       const std::shared_ptr<Mailbox>& mailbox, const AcceptOptions& options)
      : listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        store_(store),
        mailbox_(mailbox),
        options_(options),
        answer_(options.answer ? options.answer : Answer(wm_handler::reply_to)),
        pending_(epoll_fd, options.limits.request_timeout, options.limits.max_request,
                 options.limits.max_reading_bytes),
        awaiting_(epoll_fd),
        outbox_(epoll_fd, options.limits.reply_timeout),
        workers_(std::make_shared<Workers>(store, mailbox, answer_, options.limits.max_workers)),
        syncs_(std::make_shared<Workers>(store, mailbox, answer_, options.limits.max_syncs)),
        buf_(64 << 10),
        heap_(options.limits.memory_quiet) {
    quick_line_.reserve(kQuickLineBytes);
  }

  void run() {
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    listen_for_peers(true);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = mailbox_->fd();
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, mailbox_->fd(), &wake);
    // A repeat that another thread logs while the loop sleeps wakes it, so
    // that its count is written once its second is over.
    struct RepeatWake {
      int fd;
      explicit RepeatWake(int f) : fd(f) { wm_log::set_repeat_wake(fd); }
      ~RepeatWake() { wm_log::clear_repeat_wake(fd); }
    } repeat_wake(mailbox_->fd());
    std::array<epoll_event, 64> events{};
    while (true) {
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_millis());
      if (n < 0 && errno != EINTR) {
        wm_log::line("quorvel-code wm: cannot wait for connections: " + support::errno_text(errno) + "\n");
        return;
      }
      // Memory that runs out for one connection costs that connection at
      // most (each step below leaves the loop's state whole when it throws):
      // the loop goes on.
      for (int i = 0; i < n; ++i) {
        try {
          const epoll_event& event = events[static_cast<size_t>(i)];
          if (!handle(event.data.fd, event.events)) return;
        } catch (const std::bad_alloc&) {
          out_of_memory_in_loop();
        }
      }
      if (n > 0) heap_.used();
      const auto now = Clock::now();
      retry_wake_.reset();
      try {
        after_round(now);
      } catch (const std::bad_alloc&) {
        // What the round left undone (a timer) is done again shortly, not
        // at the next event, which may never come.
        retry_wake_ = now + std::chrono::milliseconds(10);
        out_of_memory_in_loop();
      }
    }
  }

 private:
  int wait_millis() {
    const auto now = Clock::now();
    if (!listening_ && now >= resume_) listen_for_peers(true);
    std::optional<Clock::time_point> next;
    const auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!pending_.empty()) sooner(pending_.next_deadline());
    if (!outbox_.empty()) sooner(outbox_.next_look());
    if (!listening_) sooner(resume_);
    if (heap_wake_) sooner(*heap_wake_);
    if (log_wake_) sooner(*log_wake_);
    if (retry_wake_) sooner(*retry_wake_);
    return next ? millis_until(*next, now) : -1;
  }

  // Takes up what epoll reported on fd; false when the loop must end.
  bool handle(int fd, uint32_t events) {
    if (fd == listen_fd_) return accept_waiting();
    if (fd == mailbox_->fd()) {
      for (Made& made : mailbox_->take()) handed_back(std::move(made));
    } else if (pending_.waits_for_room(fd)) {
      pending_.drop(fd);  // watched only for its peer leaving: it has left
    } else if (pending_.has(fd)) {
      read_request(fd);
    } else if (const auto id = awaiting_.id_of(fd)) {
      peer_left(fd, *id);
    } else if (outbox_.has(fd)) {
      room_for_reply(fd, events);
    }
    return true;
  }

  void after_round(Clock::time_point now) {
    if (pending_.expire(now) > 0) {
      heap_.used();
      dropped("no request line within " + std::to_string(options_.limits.request_timeout.count()) + "ms");
    }
    for (size_t expired = outbox_.expire(now); expired > 0; --expired) {
      heap_.used();
      conn_error("the client read nothing of its reply for " +
                 std::to_string(options_.limits.reply_timeout.count()) + "ms");
    }
    heap_wake_ = heap_.tick(on_hand(), now);
    log_wake_.reset();
    if (wm_log::flush_repeats()) log_wake_ = now + wm_log::kRepeatInterval;
  }

  // Said once in a while, in words that take no memory to write.
  static void out_of_memory_in_loop() {
    static Clock::time_point last{};
    const auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(10)) return;
    last = now;
    try {
      wm_log::line("quorvel-code wm: out of memory while serving a connection; serving on\n");
    } catch (const std::bad_alloc&) {
    }
  }

  void listen_for_peers(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &ev);
    listening_ = on;
  }

  void dropped(const std::string& why) {
    static wm_log::RateLimited log(std::chrono::seconds(10));
    log.line("quorvel-code wm: dropped a connection whose request had not arrived (" + why + ")\n");
  }

  void read_request(int fd) {
    auto read = pending_.read(fd, buf_);
    if (!read) return;
    if (read->error) {
      conn_error(*read->error);
      return;
    }
    if (read->fd < 0) return;  // gone without a word
    const int peer = read->fd;
    if (read->out_of_memory) {
      if (read->shutdown) {
        shut_down(peer);
        return;
      }
      answer_out_of_memory(peer);
      return;
    }
    if (!read->too_long && answer_quickly(peer, wm_handler::quick_request(read->line))) return;
    if (connections() >= std::max<size_t>(options_.limits.max_connections, 1)) {
      refuse(peer);
      return;
    }
    // The connection is ours until start_reply, awaiting_ or outbox_ has it.
    try {
      take_up(peer, wm_handler::parse_request_line(read->line, read->too_long, options_.limits.max_request),
              read->line.size());
    } catch (const std::bad_alloc&) {
      answer_out_of_memory(peer);
    }
  }

  // Answers a "ping", "status" or "shutdown" in the form the clients send
  // it, taking no memory; false for any other request.
  bool answer_quickly(int peer, wm_handler::Quick quick) {
    if (quick == wm_handler::Quick::none) return false;
    if (quick == wm_handler::Quick::shutdown) {
      shut_down(peer);
      return true;
    }
    quick_line_.clear();
    try {
      wm_handler::append_quick_reply(quick, *store_, quick_line_);
    } catch (const std::bad_alloc&) {
      answer_out_of_memory(peer);
      return true;
    }
    if (quick_line_.size() > kQuickLineBytes) return false;  // made as any other reply
    send_quietly(peer, quick_line_);  // a socket takes a short line at once
    ::close(peer);
    return true;
  }

  // Answers the request on `peer`, or hands it to a worker.
  void take_up(int peer, Result<Request> request, size_t line_bytes) {
    const wm_handler::Effort effort = wm_handler::effort_of(request);
    if (effort == wm_handler::Effort::at_once) {
      start_reply(peer, answer_(*store_, request));
      return;
    }
    const uint64_t id = next_id_++;
    Workers& lane = effort == wm_handler::Effort::wait ? *syncs_ : *workers_;
    const Workers::Waiting queued = waiting();
    const size_t room = options_.limits.max_waiting_bytes - std::min(queued.bytes, options_.limits.max_waiting_bytes);
    awaiting_.add(peer, id);
    bool taken = false;
    try {
      taken = lane.submit({id, peer, std::move(request), nullptr, waiting_cost(line_bytes)}, room);
    } catch (const std::bad_alloc&) {
      awaiting_.take(peer, id);
      throw;
    }
    if (taken) return;
    awaiting_.take(peer, id);
    static wm_log::RateLimited log(std::chrono::seconds(10));
    log.line("quorvel-code wm: turned a request away: " + std::to_string(queued.jobs) +
             " requests waiting for a worker hold " + std::to_string(queued.bytes) + " bytes\n");
    start_reply(peer, wm_handler::busy_reply(queued.jobs));
  }

  // Carries out a "shutdown", with a reply that takes no memory.
  void shut_down(int fd) {
    send_quietly(fd, wm_handler::kShutdownLine);
    if (options_.on_shutdown) options_.on_shutdown();
    ::close(fd);
  }

  // Answers, with a reply that takes no memory to send, that the request
  // on fd could not be read or taken up for want of memory, and closes the
  // connection.
  static void answer_out_of_memory(int fd) {
    send_quietly(fd, wm_handler::kOutOfMemoryLine);
    ::close(fd);
  }

  // Whether memory is in use for a request: one a worker has, or a request
  // line arriving. (A reply waiting for room holds a cursor, not memory.)
  bool on_hand() const { return !awaiting_.empty() || pending_.bytes() > 0; }

  size_t connections() const { return pending_.size() + awaiting_.size() + outbox_.size(); }

  // The requests waiting for a worker, of every kind.
  Workers::Waiting waiting() const {
    const Workers::Waiting work = workers_->waiting();
    const Workers::Waiting wait = syncs_->waiting();
    return {work.jobs + wait.jobs, work.bytes + wait.bytes};
  }

  // The peer of the connection on fd left while a worker had it: the job
  // is withdrawn when it waits, or the worker finds the peer gone.
  void peer_left(int fd, uint64_t id) {
    if (workers_->withdraw(id) || syncs_->withdraw(id)) {
      awaiting_.take(fd, id);
      ::close(fd);
    } else {
      awaiting_.forget_peer(fd);
    }
    conn_error("the peer left before its reply was sent");
  }

  // A worker is done with a connection.
  void handed_back(Made made) {
    if (!awaiting_.take(made.fd, made.id)) return;
    if (made.out_of_memory) {
      answer_out_of_memory(made.fd);
      return;
    }
    if (!made.waiting) {
      ::close(made.fd);
      return;
    }
    outbox_.add(made.fd, made.id, std::move(made.waiting));
  }

  // The socket of a reply waiting for room has some, or its peer left.
  void room_for_reply(int fd, uint32_t events) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      outbox_.drop(fd);
      conn_error("the client left before the end of its reply");
      return;
    }
    uint64_t id = 0;
    std::unique_ptr<Reply> reply = outbox_.take(fd, id);
    go_on(fd, id, std::move(reply));
  }

  // A worker sends the rest of the reply while the socket takes it.
  void go_on(int fd, uint64_t id, std::unique_ptr<Reply> reply) {
    try {
      awaiting_.add(fd, id);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      throw;
    }
    try {
      workers_->submit({id, fd, std::nullopt, std::move(reply)});
    } catch (const std::bad_alloc&) {
      awaiting_.take(fd, id);
      ::close(fd);
      throw;
    }
  }

  // Sends what the client takes at once of a reply made here (most go
  // whole); the rest waits for room, and a worker sends it. A "shutdown"
  // is carried out whether or not its reply could be delivered: its peer
  // may have left at once. Owns fd from here on, and never throws: memory
  // that runs out costs the connection at most.
  void start_reply(int fd, Reply reply) {
    try {
      auto sent = wm_reply::send(fd, reply, kLoopSliceBytes, scratch_);
      if (sent && *sent != wm_reply::Sent::all && !reply.shutdown()) {
        outbox_.add(fd, next_id_++, std::make_unique<Reply>(std::move(reply)));
        return;
      }
      if (!sent) conn_error(sent.error().chain());
    } catch (const std::bad_alloc&) {
    }
    if (reply.shutdown() && options_.on_shutdown) options_.on_shutdown();
    ::close(fd);
  }

  // Makes room for one more connection by closing the one that has waited
  // longest without sending its whole request: a request that has arrived
  // is taken up, never dropped. False when every connection still sending
  // its request turned out to have sent it.
  bool drop_a_silent_peer(const std::string& why) {
    while (!pending_.empty()) {
      const int fd = pending_.oldest();
      read_request(fd);
      if (!pending_.has(fd)) continue;
      pending_.drop_oldest();
      dropped(why);
      return true;
    }
    return false;
  }

  // Turns away a request that came while max_connections others are open,
  // taking no memory.
  void refuse(int fd) {
    std::array<char, 256> refusal{};
    send_quietly(fd, wm_handler::refusal_line(connections(), refusal));
    ::close(fd);
    static wm_log::RateLimited log(std::chrono::seconds(10));
    try {
      log.line("quorvel-code wm: turned a request away: " + std::to_string(connections()) + " connections open\n");
    } catch (const std::bad_alloc&) {
    }
  }

  // Accepts what waits in the queue; false when the loop must end.
  bool accept_waiting() {
    static wm_log::RateLimited accept_log(std::chrono::seconds(10));
    static wm_log::RateLimited refused_log(std::chrono::seconds(10));
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR) continue;
        if (err == EBADF || err == EINVAL || err == ENOTSOCK) return false;  // the socket is gone
        accept_log.line("quorvel-code wm: accept error: " + support::errno_text(err) + "\n");
        if (transient_accept_error(err)) continue;
        // Out of descriptors: a peer that has not sent its request yet
        // yields to the next one.
        if ((err == EMFILE || err == ENFILE) && drop_a_silent_peer("out of descriptors")) continue;
        // Nothing to give up: pause, longer each time, instead of spinning
        // on the same failure.
        backoff_ = std::min<std::chrono::milliseconds>(
            std::max<std::chrono::milliseconds>(backoff_ * 2, std::chrono::milliseconds(10)), std::chrono::seconds(1));
        if (!resource_accept_error(err)) backoff_ = std::chrono::seconds(1);
        listen_for_peers(false);
        resume_ = Clock::now() + backoff_;
        return true;
      }
      backoff_ = std::chrono::milliseconds(0);
      if (options_.stop != nullptr && options_.stop->load()) {
        ::close(fd);
        return false;
      }
      if (auto peer = wm_socket::check_peer_user(fd); !peer) {
        try {
          refused_log.line("quorvel-code wm: refused a connection: " + peer.error().chain() + "\n");
        } catch (const std::bad_alloc&) {
        }
        ::close(fd);
        continue;
      }
      if (connections() >= std::max<size_t>(options_.limits.max_connections, 1) + kConnectionsPastTheBound) {
        refuse(fd);
        continue;
      }
      if (pending_.size() >= std::max<size_t>(options_.limits.max_pending, 1)) {
        try {
          drop_a_silent_peer(std::to_string(options_.limits.max_pending) + " connections waiting for theirs");
        } catch (const std::bad_alloc&) {
        }
      }
      if (!pending_.add(fd)) {
        if (wm_handler::shutdown_arrived(fd, {})) {
          shut_down(fd);
          continue;
        }
        answer_out_of_memory(fd);
      }
    }
    return true;
  }

  int listen_fd_;
  int epoll_fd_;
  std::shared_ptr<wm_fs::WorkloadFs> store_;
  std::shared_ptr<Mailbox> mailbox_;
  const AcceptOptions& options_;
  Answer answer_;
  PendingSet pending_;
  Awaiting awaiting_;
  Outbox outbox_;
  std::shared_ptr<Workers> workers_;  // requests that take work, and the replies sent on
  std::shared_ptr<Workers> syncs_;    // "sync" requests, which wait on the source
  std::vector<char> buf_;             // what a read of a request line takes in
  std::string quick_line_;            // the reply to a quick request, made without taking memory
  wm_reply::Scratch scratch_;         // what the replies made here are made in
  HeapKeeper heap_;
  std::optional<Clock::time_point> heap_wake_;
  std::optional<Clock::time_point> log_wake_;    // when the log's counts of repeats are written
  std::optional<Clock::time_point> retry_wake_;  // when a round cut short for want of memory is done again
  uint64_t next_id_ = 0;
  bool listening_ = false;
  Clock::time_point resume_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

void accept_loop(int listen_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const auto mailbox = std::make_shared<Mailbox>();
  if (epoll_fd < 0 || mailbox->fd() < 0) {
    wm_log::line("quorvel-code wm: cannot wait for connections: " + support::errno_text(errno) + "\n");
    if (epoll_fd >= 0) ::close(epoll_fd);
    return;
  }
  {
    Loop loop(listen_fd, epoll_fd, store, mailbox, options);  // closes its connections when it ends
    loop.run();
  }
  mailbox->close();
  ::close(epoll_fd);
}

void refresh_loop(std::shared_ptr<wm_fs::WorkloadFs> store) {
  uint64_t secs = wm_config::WmConfig{}.refreshIntervalSecs;
  while (true) {
    // A refresh without the memory it needs fails like any other, and the
    // next one comes at its time.
    try {
      auto summary = wm_sync::sync(*store);
      if (summary) {
        wm_log::line("quorvel-code wm: refresh: " + *summary + "\n");
      } else {
        wm_log::line("quorvel-code wm: refresh failed: " + summary.error().chain() + "\n");
      }
    } catch (const std::bad_alloc&) {
      wm_log::line("quorvel-code wm: refresh failed: out of memory\n");
    }
    wm_heap::return_free_memory();
    try {
      const wm_config::WmConfig config = wm_config::load_config(wm_config::config_path());
      // At least a second; at most about a century (no overflow).
      secs = std::clamp<uint64_t>(config.refreshIntervalSecs, 1, uint64_t{100} * 365 * 24 * 3600);
    } catch (const std::bad_alloc&) {
      // The interval read last time.
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

namespace {

// The pipe on which the client that started this daemon waits for its
// word (wm_protocol::kStartFdVariable); none when the daemon was started otherwise.
class StartWord {
 public:
  static StartWord from_env() {
    const auto value = env::get(wm_protocol::kStartFdVariable);
    ::unsetenv(wm_protocol::kStartFdVariable);  // not for the processes a sync may start
    if (!value || *value != "3" || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return StartWord(-1);
    return StartWord(3);
  }
  // Whether a client started this daemon (and meant its output for wm.log).
  bool from_client() const { return fd_ >= 0; }
  StartWord(const StartWord&) = delete;
  StartWord& operator=(const StartWord&) = delete;
  ~StartWord() { close(); }
  // Why the daemon gives up; the client shows it.
  void say(const std::string& why) {
    if (fd_ >= 0) (void)files::write_all(fd_, why + "\n");
    close();
  }
  // Serving, or another daemon is: the end of the pipe without a word.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit StartWord(int fd) : fd_(fd) {}
  int fd_;
};

// The lock that makes this process the cache directory's one daemon; held
// (never closed) until the process ends. Returns -1 when another process
// holds it.
Result<int> take_daemon_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Error(support::errno_text(errno)).context("opening " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path.string() + " is not a regular file; it is left as it is (move it away to start the daemon)");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    return Error(support::errno_text(err)).context("locking " + path.string());
  }
  return fd;
}

// Descriptors the daemon keeps besides its connections: its socket, log,
// lock, epoll and workers' mailbox, a sync's files and HTTP connections,
// the processes it starts.
constexpr rlim_t kOtherDescriptors = 64;

// As many connections as `wanted`, when the process may open descriptors
// for them and those read past them (its soft limit raised towards its
// hard limit as needed); fewer otherwise, so that a connection past the
// bound is turned away in words rather than left waiting for a descriptor.
size_t connections_allowed(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  const rlim_t others = kOtherDescriptors + kConnectionsPastTheBound;
  const rlim_t needed = static_cast<rlim_t>(wanted) + others;
  if (files.rlim_cur < needed && files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = std::min(needed, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur >= needed) return wanted;
  return files.rlim_cur > others + 1 ? static_cast<size_t>(files.rlim_cur - others) : 1;
}

int already_running() {
  wm_log::line("quorvel-code wm: daemon already running, exiting\n");
  return 0;
}

}  // namespace

int run_daemon(const ServerLimits& limits) {
  StartWord word = StartWord::from_env();
  const auto fail = [&](const support::Error& e) {
    const std::string why = e.chain();
    wm_log::line("quorvel-code daemon: " + why + "\n");
    word.say(why);
    return 1;
  };
  auto dir = paths::checked_cache_dir(true);
  if (!dir) return fail(dir.error());
  const auto path = *dir / "wm.sock";
  auto lock = take_daemon_lock(*dir / "wm.lock");
  if (!lock) return fail(lock.error());
  if (*lock < 0) return already_running();
  // A daemon of an older program that takes no lock may still be serving.
  if (wm_client::probe() != wm_client::Presence::absent) return already_running();
  auto bound = bind_socket(path);
  if (!bound) return fail(bound.error());
  // The log's size before a fresh one begins: QUORVEL_WM_LOG_BYTES, when
  // it is a size the log may have. Every line the daemon writes goes
  // through the log.
  const wm_log::LimitSetting log_limit = wm_log::limit_from_env();
  wm_log::attach(*dir / "wm.log", log_limit.limit, word.from_client());
  stdio::send_stderr_to(wm_log::line);
  if (log_limit.refused) wm_log::line(*log_limit.refused);
  // The HTTP library the syncs use, loaded now rather than at a moment
  // when memory runs out.
  if (auto http = http::prepare(); !http) {
    wm_log::line("quorvel-code wm: the HTTP library cannot be set up: " + http.error().chain() + "\n");
  }
  // One heap for every thread, so that giving its free memory back returns
  // all of it: glibc shrinks only the first heap's top when asked, and each
  // other heap keeps at its top what its threads freed last.
  ::mallopt(M_ARENA_MAX, 1);
  // Shared by every thread and never freed: threads may use it until _exit.
  const auto store = std::make_shared<wm_fs::WorkloadFs>();
  try {
    std::thread(refresh_loop, store).detach();
  } catch (const std::system_error& e) {
    thread_failed(e);
  }
  wm_log::line("quorvel-code wm: daemon listening\n");
  word.close();
  auto* socket = new BoundSocket(std::move(*bound));  // lives until _exit
  AcceptOptions options;
  options.limits = limits;
  options.limits.max_connections = connections_allowed(limits.max_connections);
  options.on_shutdown = [socket] {
    socket->remove_file();
    // End at once: other threads may be mid-request or mid-sync, and static
    // destructors must not run under them.
    ::_exit(0);
  };
  accept_loop(socket->fd(), store, options);
  wm_log::line("quorvel-code wm: the socket stopped accepting connections\n");
  ::_exit(1);
}

}  // namespace wm_server
