// The daemon's workers: the threads that answer the requests that take work
// and send the replies while their clients' sockets take them, a bounded
// number at once, and the mailbox in which they hand each connection back
// to the event loop: done with, or its reply waiting for room. A worker
// never waits for a client.
#pragma once

#include <chrono>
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
#include "wm/wm_protocol.hpp"
#include "wm/wm_reply.hpp"

namespace wm_workers {

// Makes the reply to a request line.
using Answer = std::function<wm_reply::Reply(wm_fs::WorkloadFs&, const support::Result<wm_protocol::Request>&)>;

// A connection a worker hands back: its reply waits for room in the
// client's socket, or it is done with (the reply went, or could not).
struct Made {
  uint64_t id = 0;  // the connection's
  int fd = -1;
  std::unique_ptr<wm_reply::Reply> waiting;
  bool out_of_memory = false;  // no reply could be made: the loop sends the one made beforehand
};

// Connections as they travel to the event loop: a worker takes the node of
// its connection with the job, so that handing it over takes no memory.
using Parcel = std::list<Made>;

// Where the workers hand connections back to the event loop, which the
// eventfd wakes. Shared with the workers: it outlives the loop while one
// still works.
class Mailbox {
 public:
  Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();
  int fd() const { return fd_; }

  void post(Parcel parcel);
  Parcel take();
  // The loop has ended: what is posted from now on is dropped.
  void close();

 private:
  int fd_;
  std::mutex mu_;
  Parcel made_;
  bool closed_ = false;
};

// A request to answer on a connection, or a reply to go on sending there.
struct Job {
  uint64_t id;  // the connection's
  int fd;
  std::optional<support::Result<wm_protocol::Request>> request;
  std::unique_ptr<wm_reply::Reply> reply;  // to go on with, when there is no request
  size_t cost = 0;                         // the memory a request holds while it waits
  Parcel node = Parcel(1);
};

// Works on at most `max_threads` threads at once; the other jobs wait, the
// requests first and in arrival order, then the replies to go on with. A
// reply is sent while the client's socket takes it, a slice at a time
// when requests wait (it goes on once they have started, before the other
// replies: one reply ends sooner, and none later, than if all were sent a
// slice in turn), and handed back to the loop when the socket stays full
// for a moment. A thread that has had nothing
// to do for kIdle ends (a burst of replies handed back and forth between
// the loop and the workers starts no thread each time). A reply that
// cannot get memory, a thread's stack included, is the error reply that
// says so, or the one made beforehand. Called by the event loop only.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // What one reply sends before the requests waiting have their turn.
  static constexpr size_t kSliceBytes = 1u << 20;
  static constexpr std::chrono::seconds kIdle{5};
  // How long a worker waits for room in a client's full socket before it
  // hands the reply back to the loop: a moment, which a client reading as
  // fast as replies are made needs, and a slow one costs once a socketful.
  static constexpr int kMomentMillis = 1;

  Workers(std::shared_ptr<wm_fs::WorkloadFs> store, std::shared_ptr<Mailbox> mailbox, Answer answer,
          size_t max_threads);

  // Queues the job for a thread that waits, or a new one; when every
  // thread is busy, only when its cost fits in `room` bytes: false when it
  // does not.
  bool submit(Job job, size_t room = SIZE_MAX);

  // Takes back the job of connection `id` while it waits; true when it did
  // (no worker will use the connection).
  bool withdraw(uint64_t id);

  struct Waiting {
    size_t jobs = 0;
    size_t bytes = 0;
  };
  Waiting waiting() const;

 private:
  // Starts a thread, which takes the jobs waiting; false when none could be
  // started.
  bool start();
  void not_started();
  void work();
  // Answers the job's request, or goes on with its reply; false when the
  // job goes on, after the requests waiting.
  bool do_job(Job& job, wm_reply::Scratch& scratch);
  void hand_back(Job& job, std::unique_ptr<wm_reply::Reply> waiting, bool out_of_memory);

  std::shared_ptr<wm_fs::WorkloadFs> store_;
  std::shared_ptr<Mailbox> mailbox_;
  Answer answer_;
  size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // The next job waiting: a request before a reply; none when none waits.
  std::optional<Job> next_job();

  std::deque<Job> requests_;  // waiting for a thread
  std::deque<Job> replies_;   // to go on with, waiting for a thread
  size_t waiting_bytes_ = 0;
  size_t running_ = 0;  // threads, idle ones included
  size_t idle_ = 0;     // threads waiting for a job
};

}  // namespace wm_workers
