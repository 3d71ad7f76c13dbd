#include "wm/wm_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_config.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_socket.hpp"
#include "wm/wm_sync.hpp"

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
  if (const uint64_t unread = env::count_or("QUORVEL_WM_UNREAD_REPLY_BYTES", 0); unread > 0) {
    limits.max_unread = static_cast<size_t>(std::min<uint64_t>(unread, SIZE_MAX));
  }
  return limits;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void thread_failed(const std::system_error& e) {
  wm_log::line(std::string("failed to spawn thread: ") + e.what() + "\n");
  ::_exit(1);
}

bool transient_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM; }

bool resource_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

void conn_error(const std::string& why) { wm_log::line("quorvel-code wm: conn error: " + why + "\n"); }

// A reply a worker has made, for the connection of job `id`.
struct Made {
  uint64_t id;
  wm_handler::Reply reply;
};

// Where the workers leave their replies for the event loop, which the
// eventfd wakes. A worker waits while the replies not taken yet hold
// kMaxBytes, so that a loop kept from running by a busy machine does not
// let them pile up. Shared with the workers: it outlives the loop while
// one still works.
class Mailbox {
 public:
  static constexpr size_t kMaxBytes = 4u << 20;

  Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void post(Made made) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return bytes_ < kMaxBytes || closed_; });
      if (closed_) return;  // the loop has ended: nobody sends it
      bytes_ += made.reply.line.size();
      made_.push_back(std::move(made));
    }
    const uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }

  std::vector<Made> take() {
    uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
    std::lock_guard lock(mu_);
    bytes_ = 0;
    room_.notify_all();
    return std::exchange(made_, {});
  }

  // The loop has ended: replies still made are dropped, and no worker waits.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    made_.clear();
    room_.notify_all();
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<Made> made_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

struct Job {
  uint64_t id;
  Result<Request> request;
  size_t cost;  // the memory it holds while it waits (waiting_cost)
};

// Makes replies on at most `max_threads` threads at once; the other jobs
// wait in arrival order. A thread ends when nothing waits, or when the
// workers are held: then jobs wait until they are let go again. Workers
// never touch a connection: a reply goes to the mailbox.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::shared_ptr<wm_fs::WorkloadFs> store, std::shared_ptr<Mailbox> mailbox, Answer answer,
          size_t max_threads)
      : store_(std::move(store)),
        mailbox_(std::move(mailbox)),
        answer_(std::move(answer)),
        max_threads_(std::max<size_t>(max_threads, 1)) {}

  // Starts the job, or queues it when every thread is busy (or the workers
  // are held) and its cost fits in `room` bytes; false when it does neither.
  bool submit(Job job, size_t room) {
    {
      std::lock_guard lock(mu_);
      if (running_ >= max_threads_ || held_) {
        if (job.cost > room) return false;
        waiting_bytes_ += job.cost;
        waiting_.push_back(std::move(job));
        return true;
      }
      ++running_;
    }
    start(std::move(job));
    return true;
  }

  // Held, no job is started (those under way finish); let go, the jobs
  // waiting start on as many threads as may run.
  void hold(bool on) {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mu_);
      if (held_ == on) return;
      held_ = on;
      for (; !held_ && running_ < max_threads_ && !waiting_.empty(); ++running_) {
        waiting_bytes_ -= waiting_.front().cost;
        jobs.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    for (Job& job : jobs) start(std::move(job));
  }

  // Takes back a job whose peer has left, unless a worker has it already.
  void withdraw(uint64_t id) {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Job& j) { return j.id == id; });
    if (it == waiting_.end()) return;
    waiting_bytes_ -= it->cost;
    waiting_.erase(it);
  }

  struct Waiting {
    size_t jobs = 0;
    size_t bytes = 0;
  };
  Waiting waiting() const {
    std::lock_guard lock(mu_);
    return {waiting_.size(), waiting_bytes_};
  }

 private:
  void start(Job job) {
    try {
      std::thread([self = shared_from_this(), job = std::move(job)]() mutable { self->work(std::move(job)); })
          .detach();
    } catch (const std::system_error& e) {
      thread_failed(e);
    }
  }

  void work(Job job) {
    while (true) {
      mailbox_->post({job.id, answer_(*store_, job.request)});
      std::lock_guard lock(mu_);
      if (waiting_.empty() || held_) {
        --running_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= job.cost;
    }
  }

  std::shared_ptr<wm_fs::WorkloadFs> store_;
  std::shared_ptr<Mailbox> mailbox_;
  Answer answer_;
  size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<Job> waiting_;
  size_t waiting_bytes_ = 0;
  size_t running_ = 0;
  bool held_ = false;
};

// The connections whose request line is still arriving, oldest first (so
// also by deadline: each has the same time-out from its accept), watched
// by the epoll instance.
class PendingSet {
 public:
  PendingSet(int epoll_fd, const ServerLimits& limits) : epoll_fd_(epoll_fd), limits_(limits) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet() {
    while (!list_.empty()) drop_oldest();
  }

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  int oldest() const { return list_.front().fd; }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  bool add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    list_.push_back(
        {fd, wm_socket::Deadline::fixed(limits_.request_timeout), wm_socket::LineBuffer(limits_.max_request)});
    by_fd_[fd] = std::prev(list_.end());
    return true;
  }

  void drop_oldest() { remove(list_.begin(), true); }

  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now) {
    size_t n = 0;
    for (; !list_.empty() && list_.front().deadline.at() <= now; ++n) drop_oldest();
    return n;
  }

  // What a read of a pending connection came to.
  struct Read {
    int fd = -1;                             // >= 0: its request line is complete; the caller owns fd
    std::optional<Result<Request>> request;  // what it asks for, when fd >= 0
    size_t bytes = 0;                        // the line's, as kept
    std::optional<std::string> error;        // the read failed; the connection is closed
  };

  // Reads what the peer on fd has sent; nullopt while its line is not
  // complete. A blank line closes the connection quietly.
  std::optional<Read> read(int fd, std::vector<char>& buf) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return std::nullopt;
    const auto it = found->second;
    // A few pieces at a time, so that one fast sender holds up no one.
    auto got = wm_socket::receive(fd, it->line, buf, 16);
    if (!got) {
      Read failed{-1, std::nullopt, 0, got.error().message()};
      remove(it, true);
      return failed;
    }
    if (!got->complete) return std::nullopt;
    Read done{fd, wm_handler::parse_request_line(it->line), it->line.bytes().size(), std::nullopt};
    if (!done.request) done.fd = -1;
    remove(it, !done.request);
    return done;
  }

 private:
  struct Pending {
    int fd;
    wm_socket::Deadline deadline;
    wm_socket::LineBuffer line;
  };

  void remove(std::list<Pending>::iterator it, bool close_fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    if (close_fd) ::close(it->fd);
    by_fd_.erase(it->fd);
    list_.erase(it);
  }

  int epoll_fd_;
  ServerLimits limits_;
  std::list<Pending> list_;
  std::unordered_map<int, std::list<Pending>::iterator> by_fd_;
};

// The connections whose reply a worker is making, by descriptor and by job
// id; watched only for their peer leaving (a hang-up, which epoll always
// reports).
class Awaiting {
 public:
  explicit Awaiting(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting() {
    for (const auto& [fd, id] : id_of_fd_) ::close(fd);
  }

  bool empty() const { return id_of_fd_.empty(); }
  std::optional<uint64_t> id_of(int fd) const {
    const auto it = id_of_fd_.find(fd);
    return it == id_of_fd_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }

  void add(int fd, uint64_t id) {
    epoll_event ev{};
    ev.data.fd = fd;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    id_of_fd_[fd] = id;
    fd_of_id_[id] = fd;
  }

  // Hands over the connection of job `id` (the caller owns it); -1 when it
  // is gone.
  int take(uint64_t id) {
    const auto it = fd_of_id_.find(id);
    if (it == fd_of_id_.end()) return -1;
    const int fd = it->second;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    id_of_fd_.erase(fd);
    fd_of_id_.erase(it);
    return fd;
  }

  void close(uint64_t id) {
    const int fd = take(id);
    if (fd >= 0) ::close(fd);
  }

 private:
  int epoll_fd_;
  std::unordered_map<int, uint64_t> id_of_fd_;
  std::unordered_map<uint64_t, int> fd_of_id_;
};

// The replies being sent, oldest first (so also by deadline: each has the
// same time-out from its first byte), and how many of their bytes are not
// written to their peers yet: all the memory they hold. They are also kept
// in the order their peers last took some of them, the one waiting longest
// first.
class Outbox {
 public:
  struct Sending {
    int fd;
    wm_socket::SendBuffer line;  // what is still to send
    wm_socket::Deadline deadline;
    Clock::time_point progressed{};  // when its peer last took some of it
    std::list<int>::iterator in_progress_order{};
  };

  explicit Outbox(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() {
    while (!list_.empty()) remove(list_.begin());
  }

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  size_t unsent() const { return unsent_; }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  // Keeps a reply that did not go at once, until its peer has room for it.
  void add(Sending sending) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = sending.fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sending.fd, &ev) != 0) {
      conn_error(support::errno_text(errno));
      ::close(sending.fd);
      return;
    }
    unsent_ += sending.line.size();
    sending.progressed = Clock::now();
    sending.in_progress_order = by_progress_.insert(by_progress_.end(), sending.fd);
    list_.push_back(std::move(sending));
    by_fd_[list_.back().fd] = std::prev(list_.end());
  }

  // Sends what the peer on fd has room for; once its reply is done with
  // (all of it sent, or the send failed) the connection is closed.
  void send_more(int fd) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return;
    const auto it = found->second;
    const size_t before = it->line.size();
    auto sent = it->line.send_some(fd);
    unsent_ -= before - it->line.size();
    if (!sent) conn_error(sent.error().chain());
    if (!sent || it->line.empty()) {
      remove(it);
      return;
    }
    if (*sent > 0) {
      it->progressed = Clock::now();
      by_progress_.splice(by_progress_.end(), by_progress_, it->in_progress_order);
    }
  }

  // Closes the connection of the reply waiting longest.
  void drop_oldest() { remove(list_.begin()); }

  // When the peer that has taken nothing for longest last took some.
  Clock::time_point least_progress() const { return by_fd_.at(by_progress_.front())->progressed; }
  // Closes the connection of that peer.
  void drop_least_progressing() { remove(by_fd_.at(by_progress_.front())); }

  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now) {
    size_t n = 0;
    for (; !list_.empty() && list_.front().deadline.at() <= now; ++n) drop_oldest();
    return n;
  }

 private:
  void remove(std::list<Sending>::iterator it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    ::close(it->fd);
    unsent_ -= it->line.size();
    by_progress_.erase(it->in_progress_order);
    by_fd_.erase(it->fd);
    list_.erase(it);
  }

  int epoll_fd_;
  std::list<Sending> list_;
  std::list<int> by_progress_;  // descriptors, the peer that took some of its reply least recently first
  std::unordered_map<int, std::list<Sending>::iterator> by_fd_;
  size_t unsent_ = 0;
};

// Milliseconds from now until t for epoll_wait, rounded up; 0 when past.
int millis_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// Gives free memory back to the system: the spare blocks of reply lines,
// and the free memory of every heap, where glibc keeps what the output of
// commands and the parsing of a topology took otherwise.
void return_free_memory() {
  wm_socket::release_spare_blocks();
  ::malloc_trim(0);
}

// When the event loop gives free memory back. While requests come, the
// memory freed serves the next replies without a page fault (a fault costs
// more than copying the page); it goes back once the daemon has had no
// reply on hand for kQuiet after making some (or after a sync), or at once
// when more than kMaxFree of the heap lies free, which is looked at each
// time that many bytes of replies have been made. Spare reply blocks past
// their own bound go back at once.
class HeapKeeper {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(10);
  static constexpr size_t kMaxFree = 64u << 20;
  static constexpr size_t kMadeBeforeQuietReturn = 8u << 20;

  void made(size_t bytes) {
    since_return_ += bytes;
    since_look_ += bytes;
    if (since_look_ < kMaxFree) return;
    since_look_ = 0;
    if (::mallinfo2().fordblks > kMaxFree) give_back();
  }
  void synced() { since_return_ = std::max(since_return_, kMadeBeforeQuietReturn); }

  // Called once a round of the loop with whether a reply is on hand; gives
  // the memory back when the quiet time is over. Returns when it wants to
  // be called next, if it waits for that.
  std::optional<Clock::time_point> tick(bool busy, Clock::time_point now) {
    if (busy) last_busy_ = now;
    if (since_return_ < kMadeBeforeQuietReturn) return std::nullopt;
    if (busy) return std::nullopt;
    if (now - last_busy_ < kQuiet) return last_busy_ + kQuiet;
    give_back();
    return std::nullopt;
  }

 private:
  void give_back() {
    since_return_ = 0;
    since_look_ = 0;
    return_free_memory();
  }

  size_t since_return_ = 0;  // bytes of replies made since the memory last went back
  size_t since_look_ = 0;    // since the free memory was last looked at
  Clock::time_point last_busy_{};
};

// The accept loop's state: the listening socket, the connections still
// sending their request, those whose reply a worker is making, and the
// replies being sent.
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
        pending_(epoll_fd, options.limits),
        awaiting_(epoll_fd),
        outbox_(epoll_fd),
        workers_(std::make_shared<Workers>(store, mailbox, answer_, options.limits.max_workers)),
        syncs_(std::make_shared<Workers>(store, mailbox, answer_, options.limits.max_syncs)),
        buf_(64 << 10) {}

  void run() {
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    listen_for_peers(true);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = mailbox_->fd();
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, mailbox_->fd(), &wake);
    std::vector<epoll_event> events(64);
    while (true) {
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_millis());
      if (n < 0 && errno != EINTR) {
        wm_log::line("quorvel-code wm: cannot wait for connections: " + support::errno_text(errno) + "\n");
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_fd_) {
          if (!accept_waiting()) return;
        } else if (fd == mailbox_->fd()) {
          for (Made& made : mailbox_->take()) replied(std::move(made));
        } else if (pending_.has(fd)) {
          read_request(fd);
        } else if (const auto id = awaiting_.id_of(fd)) {
          peer_left(*id);
        } else {
          outbox_.send_more(fd);
        }
      }
      const auto now = Clock::now();
      if (pending_.expire(now) > 0) {
        dropped("no request line within " + std::to_string(options_.limits.request_timeout.count()) + "ms");
      }
      for (size_t expired = outbox_.expire(now); expired > 0; --expired) conn_error("timed out writing the reply");
      keep_within_cap(now);
      heap_wake_ = heap_.tick(!outbox_.empty() || !awaiting_.empty(), now);
    }
  }

 private:
  int wait_millis() {
    const auto now = Clock::now();
    if (!listening_ && now >= resume_) listen_for_peers(true);
    std::optional<Clock::time_point> next;
    const auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!pending_.empty()) sooner(pending_.next_deadline());
    if (!outbox_.empty()) sooner(outbox_.next_deadline());
    if (!listening_) sooner(resume_);
    if (heap_wake_) sooner(*heap_wake_);
    if (cap_wake_) sooner(*cap_wake_);
    return next ? millis_until(*next, now) : -1;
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
    if (read->fd < 0) return;  // a blank line
    Result<Request> request = std::move(*read->request);
    const wm_handler::Effort effort = wm_handler::effort_of(request);
    if (effort == wm_handler::Effort::at_once) {
      start_reply(read->fd, answer_(*store_, request));
      return;
    }
    if (effort == wm_handler::Effort::wait) heap_.synced();
    const uint64_t id = next_id_++;
    Workers& lane = effort == wm_handler::Effort::wait ? *syncs_ : *workers_;
    const Workers::Waiting queued = waiting();
    const size_t room = options_.limits.max_waiting_bytes - std::min(queued.bytes, options_.limits.max_waiting_bytes);
    if (!lane.submit({id, std::move(request), waiting_cost(read->bytes)}, room)) {
      static wm_log::RateLimited log(std::chrono::seconds(10));
      log.line("quorvel-code wm: turned a request away: " + std::to_string(queued.jobs) +
               " requests waiting for a worker hold " + std::to_string(queued.bytes) + " bytes\n");
      start_reply(read->fd, wm_handler::busy_reply(queued.jobs));
      return;
    }
    awaiting_.add(read->fd, id);
  }

  // The requests waiting for a worker, of every kind.
  Workers::Waiting waiting() const {
    const Workers::Waiting work = workers_->waiting();
    const Workers::Waiting wait = syncs_->waiting();
    return {work.jobs + wait.jobs, work.bytes + wait.bytes};
  }

  // The peer of job `id` hung up before its reply was made: the job is
  // withdrawn, or its reply dropped when it comes.
  void peer_left(uint64_t id) {
    awaiting_.close(id);
    workers_->withdraw(id);
    syncs_->withdraw(id);
    conn_error("the peer left before its reply was ready");
  }

  void replied(Made made) {
    heap_.made(made.reply.line.size());
    const int fd = awaiting_.take(made.id);
    if (fd >= 0) start_reply(fd, std::move(made.reply));
  }

  // Sends what the peer takes at once (most replies go whole); the rest
  // waits in the outbox, kept within its cap (keep_within_cap). A
  // "shutdown" is carried out whether or not its reply could be delivered:
  // its peer may have left at once.
  void start_reply(int fd, wm_handler::Reply reply) {
    auto sent = reply.line.send_some(fd);
    if (!sent) conn_error(sent.error().chain());
    if (reply.shutdown) {
      if (options_.on_shutdown) options_.on_shutdown();
      ::close(fd);
      return;
    }
    if (!sent || reply.line.empty()) {
      ::close(fd);
      return;
    }
    outbox_.add({fd, std::move(reply.line), wm_socket::Deadline::fixed(options_.limits.reply_timeout)});
    keep_within_cap(Clock::now());
  }

  // While the replies not yet written to their peers hold more than the
  // cap, no new reply is started: peers that read bring it down. A peer
  // that has taken none of its reply for unread_stall reads no more; past
  // the cap, the one that has waited longest is dropped, until the replies
  // fit. A single reply larger than the cap still goes out whole.
  void keep_within_cap(Clock::time_point now) {
    const auto over = [&] { return outbox_.unsent() > options_.limits.max_unread && outbox_.size() > 1; };
    size_t stalled = 0;
    for (; over() && outbox_.least_progress() + options_.limits.unread_stall <= now; ++stalled) {
      outbox_.drop_least_progressing();
    }
    if (stalled > 0) {
      static wm_log::RateLimited log(std::chrono::seconds(10));
      log.line("quorvel-code wm: dropped the reply waiting longest for its peer to read it (unread replies passed " +
               std::to_string(options_.limits.max_unread) + " bytes)\n");
    }
    if (over() != holding_) {
      holding_ = !holding_;
      workers_->hold(holding_);
    }
    cap_wake_.reset();
    if (over()) cap_wake_ = outbox_.least_progress() + options_.limits.unread_stall;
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
        refused_log.line("quorvel-code wm: refused a connection: " + peer.error().chain() + "\n");
        ::close(fd);
        continue;
      }
      if (pending_.size() >= std::max<size_t>(options_.limits.max_pending, 1)) {
        drop_a_silent_peer(std::to_string(options_.limits.max_pending) + " connections waiting for theirs");
      }
      if (!pending_.add(fd)) ::close(fd);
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
  std::shared_ptr<Workers> workers_;  // replies that take work
  std::shared_ptr<Workers> syncs_;    // "sync" requests, which wait on the source
  std::vector<char> buf_;             // what a read of a request line takes in
  HeapKeeper heap_;
  std::optional<Clock::time_point> heap_wake_;
  std::optional<Clock::time_point> cap_wake_;  // when a peer over the cap may count as stalled
  bool holding_ = false;                       // new replies wait: the unread ones are over the cap
  uint64_t next_id_ = 0;
  bool listening_ = false;
  Clock::time_point resume_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

void accept_loop(int listen_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options) {
  // The blocks of reply lines, in use and kept for reuse, stay within what
  // unread replies may hold.
  wm_socket::keep_blocks_within(std::max(options.limits.max_unread, wm_socket::SendBuffer::kDefaultBudget));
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
  while (true) {
    auto summary = wm_sync::sync(*store);
    if (summary) {
      wm_log::line("quorvel-code wm: refresh: " + *summary + "\n");
    } else {
      wm_log::line("quorvel-code wm: refresh failed: " + summary.error().chain() + "\n");
    }
    wm_log::rotate_if_large();
    return_free_memory();
    const wm_config::WmConfig config = wm_config::load_config(wm_config::config_path());
    // At least a second; at most about a century (no overflow).
    const uint64_t secs = std::clamp<uint64_t>(config.refreshIntervalSecs, 1, uint64_t{100} * 365 * 24 * 3600);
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
  wm_log::attach(*dir / "wm.log");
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
