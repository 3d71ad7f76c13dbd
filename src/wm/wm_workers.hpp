// The daemon's workers: the threads that make the replies that take work,
// a bounded number at once, and the mailbox in which they leave those
// replies for the event loop. A worker never touches a connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "support/error.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_handler.hpp"
#include "wm/wm_protocol.hpp"

namespace wm_workers {

// Makes the reply to a request line.
using Answer = std::function<wm_handler::Reply(wm_fs::WorkloadFs&, const support::Result<wm_protocol::Request>&)>;

// A reply a worker has made, for the connection of job `id`.
struct Made {
  uint64_t id;
  wm_handler::Reply reply;
};

// Replies as they travel to the event loop: a worker takes the node of its
// reply before making it, so that handing the reply over takes no memory.
using Parcel = std::list<Made>;

// Where the workers leave their replies for the event loop, which the
// eventfd wakes. A worker waits while the replies the loop has not yet
// handled hold kMaxBytes, so that a loop kept from running by a busy
// machine does not let them pile up, and so that the loop has held new
// work back (past its cap on unsent replies) before the next large reply
// comes. Shared with the workers: it outlives the loop while one still
// works.
class Mailbox {
 public:
  static constexpr size_t kMaxBytes = 4u << 20;

  Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();
  int fd() const { return fd_; }

  // Hands over the replies in `parcel`, once there is room for them (the
  // event loop itself does not wait for room: it is the one that makes it).
  void post(Parcel parcel, bool wait_for_room = true);
  Parcel take();
  // The loop has handled what it took: the workers may post as much again.
  void taken();
  // The loop has ended: replies still made are dropped, and no worker waits.
  void close();

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable room_;
  Parcel made_;
  size_t bytes_ = 0;  // posted and not yet handled
  size_t taking_ = 0;  // of which taken, being handled
  bool closed_ = false;
};

struct Job {
  uint64_t id;
  support::Result<wm_protocol::Request> request;
  size_t cost;  // the memory it holds while it waits
  // The node its reply travels in, taken with the job: a worker never
  // lacks the memory to hand a reply over.
  Parcel node = Parcel(1);
};

// Makes replies on at most `max_threads` threads at once; the other jobs
// wait in arrival order. A thread ends when nothing waits, or when the
// workers are held: then jobs wait until they are let go again. A reply
// that cannot get memory, a thread's stack included, is the error reply
// that says so, or none at all when not even that can be made (the
// connection then closes). Called by the event loop only.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::shared_ptr<wm_fs::WorkloadFs> store, std::shared_ptr<Mailbox> mailbox, Answer answer,
          size_t max_threads);

  // Starts the job, or queues it when every thread is busy (or the workers
  // are held) and its cost fits in `room` bytes; false when it does neither.
  bool submit(Job job, size_t room);

  // Held, no job is started (those under way finish); let go, the jobs
  // waiting start on as many threads as may run.
  void hold(bool on);

  // Starts the job waiting longest even while held, when a thread may run;
  // its id, or nullopt when none starts.
  std::optional<uint64_t> start_next();

  // Takes back a job whose peer has left, unless a worker has it already.
  void withdraw(uint64_t id);

  struct Waiting {
    size_t jobs = 0;
    size_t bytes = 0;
  };
  Waiting waiting() const;

 private:
  // Starts a thread for the job; false when none could be started.
  bool start(Job job);
  void not_started(Job job);
  void work(Job job);
  wm_handler::Reply reply_to(const Job& job);
  // The reply that says so, or none when not even that can be made.
  static wm_handler::Reply out_of_memory_reply(const support::Result<wm_protocol::Request>& request) noexcept;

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

}  // namespace wm_workers
