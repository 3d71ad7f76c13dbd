#include "wm/wm_workers.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wm/wm_handler.hpp"
#include "wm/wm_log.hpp"

namespace wm_workers {

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::post(Parcel parcel) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the loop has ended: nobody sends it
    made_.splice(made_.end(), parcel);
  }
  const uint64_t one = 1;
  (void)::write(fd_, &one, sizeof one);
}

Parcel Mailbox::take() {
  uint64_t count = 0;
  (void)::read(fd_, &count, sizeof count);
  std::lock_guard lock(mu_);
  return std::exchange(made_, {});
}

void Mailbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  made_.clear();
}

Workers::Workers(std::shared_ptr<wm_fs::WorkloadFs> store, std::shared_ptr<Mailbox> mailbox, Answer answer,
                 size_t max_threads)
    : store_(std::move(store)),
      mailbox_(std::move(mailbox)),
      answer_(std::move(answer)),
      max_threads_(std::max<size_t>(max_threads, 1)) {}

bool Workers::submit(Job job, size_t room) {
  bool new_thread = false;
  {
    std::lock_guard lock(mu_);
    const size_t waiting = requests_.size() + replies_.size();
    const bool busy = idle_ <= waiting && running_ >= max_threads_;
    if (busy && job.cost > room) return false;
    std::deque<Job>& queue = job.request ? requests_ : replies_;
    queue.push_back(std::move(job));  // when it throws, nothing has changed
    waiting_bytes_ += queue.back().cost;
    if (idle_ > waiting) {
      wake_.notify_one();
    } else if (running_ < max_threads_) {
      ++running_;
      new_thread = true;
    }
  }
  if (new_thread) start();
  return true;
}

bool Workers::withdraw(uint64_t id) {
  std::lock_guard lock(mu_);
  for (std::deque<Job>* queue : {&requests_, &replies_}) {
    const auto it = std::find_if(queue->begin(), queue->end(), [id](const Job& j) { return j.id == id; });
    if (it == queue->end()) continue;
    waiting_bytes_ -= it->cost;
    queue->erase(it);
    return true;
  }
  return false;
}

Workers::Waiting Workers::waiting() const {
  std::lock_guard lock(mu_);
  const size_t waiting = requests_.size() + replies_.size();
  return {waiting - std::min(idle_, waiting), waiting_bytes_};
}

std::optional<Job> Workers::next_job() {
  std::deque<Job>& queue = !requests_.empty() ? requests_ : replies_;
  if (queue.empty()) return std::nullopt;
  std::optional<Job> job(std::move(queue.front()));
  queue.pop_front();
  waiting_bytes_ -= job->cost;
  return job;
}

bool Workers::start() {
  try {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  not_started();
  return false;
}

// No thread could be started, for want of memory for its stack (or of
// threads): the jobs wait for a thread that runs; when none does, no job
// can be worked on now, and every job waiting is handed back at once: a
// request as out of memory, a reply as done with.
void Workers::not_started() {
  std::deque<Job> requests;
  std::deque<Job> replies;
  {
    std::lock_guard lock(mu_);
    --running_;
    if (running_ > 0) return;
    requests.swap(requests_);
    replies.swap(replies_);
    waiting_bytes_ = 0;
  }
  for (Job& unmade : requests) hand_back(unmade, nullptr, true);
  for (Job& unmade : replies) hand_back(unmade, nullptr, false);
  static wm_log::RateLimited log(std::chrono::seconds(10));
  try {
    log.line("quorvel-code wm: no thread could be started to answer a request or send a reply; handed back " +
             std::to_string(requests.size() + replies.size()) + " connections\n");
  } catch (const std::bad_alloc&) {
  }
}

void Workers::hand_back(Job& job, std::unique_ptr<wm_reply::Reply> waiting, bool out_of_memory) {
  Made& made = job.node.front();
  made.id = job.id;
  made.fd = job.fd;
  made.waiting = std::move(waiting);
  made.out_of_memory = out_of_memory;
  mailbox_->post(std::move(job.node));
}

void Workers::work() {
  wm_reply::Scratch scratch;
  std::optional<Job> job;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (job && !requests_.empty()) {
        // The requests waiting start first, and the reply goes on after
        // them, before the others; when there is no memory to queue it,
        // it goes on now.
        try {
          replies_.push_front(std::move(*job));
          job.reset();
        } catch (const std::bad_alloc&) {
        }
      }
      if (!job) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdle, [&] { return !requests_.empty() || !replies_.empty(); });
        --idle_;
        if (!woken) {
          --running_;
          return;
        }
        job = next_job();
      }
    }
    if (do_job(*job, scratch)) job.reset();
  }
}

bool Workers::do_job(Job& job, wm_reply::Scratch& scratch) {
  if (job.request) {
    try {
      job.reply = std::make_unique<wm_reply::Reply>(answer_(*store_, *job.request));
    } catch (const std::bad_alloc&) {
      // What the reply took so far is given back as the exception leaves.
    } catch (const std::length_error&) {
      // A string or vector asked for more than it may ever hold.
    }
    if (!job.reply) {
      try {
        job.reply = std::make_unique<wm_reply::Reply>(wm_handler::out_of_memory_reply(*job.request));
      } catch (const std::bad_alloc&) {
        hand_back(job, nullptr, true);
        return true;
      }
    }
    job.request.reset();
    job.cost = 0;
  }
  std::optional<support::Result<wm_reply::Sent>> sent;
  try {
    sent = wm_reply::send(job.fd, *job.reply, kSliceBytes, scratch);
  } catch (const std::bad_alloc&) {
    // The rest of the reply cannot be made: its connection closes, cut short.
  } catch (const std::length_error&) {
  }
  if (sent && *sent && **sent == wm_reply::Sent::more) return false;
  if (sent && *sent && **sent == wm_reply::Sent::no_room) {
    // A client reading as fast as the reply is made has room again in a
    // moment: going on here saves handing the reply to the loop and back.
    pollfd room{job.fd, POLLOUT, 0};
    if (::poll(&room, 1, kMomentMillis) == 1 && (room.revents & POLLOUT) != 0) return false;
    hand_back(job, std::move(job.reply), false);
    return true;
  }
  if (sent && !*sent) {
    try {
      wm_log::line("quorvel-code wm: conn error: " + (*sent).error().chain() + "\n");
    } catch (const std::bad_alloc&) {
    }
  }
  hand_back(job, nullptr, false);
  return true;
}

}  // namespace wm_workers
