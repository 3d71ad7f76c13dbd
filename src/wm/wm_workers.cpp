#include "wm/wm_workers.hpp"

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

#include "wm/wm_log.hpp"

namespace wm_workers {

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::post(Parcel parcel, bool wait_for_room) {
  {
    std::unique_lock lock(mu_);
    if (wait_for_room) room_.wait(lock, [&] { return bytes_ < kMaxBytes || closed_; });
    if (closed_) return;  // the loop has ended: nobody sends it
    for (const Made& made : parcel) bytes_ += made.reply.line.size();
    made_.splice(made_.end(), parcel);
  }
  const uint64_t one = 1;
  (void)::write(fd_, &one, sizeof one);
}

Parcel Mailbox::take() {
  uint64_t count = 0;
  (void)::read(fd_, &count, sizeof count);
  std::lock_guard lock(mu_);
  taking_ = bytes_;
  return std::exchange(made_, {});
}

void Mailbox::taken() {
  std::lock_guard lock(mu_);
  bytes_ -= taking_;
  taking_ = 0;
  room_.notify_all();
}

void Mailbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  made_.clear();
  room_.notify_all();
}

Workers::Workers(std::shared_ptr<wm_fs::WorkloadFs> store, std::shared_ptr<Mailbox> mailbox, Answer answer,
                 size_t max_threads)
    : store_(std::move(store)),
      mailbox_(std::move(mailbox)),
      answer_(std::move(answer)),
      max_threads_(std::max<size_t>(max_threads, 1)) {}

bool Workers::submit(Job job, size_t room) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= max_threads_ || held_) {
      if (job.cost > room) return false;
      waiting_.push_back(std::move(job));  // when it throws, nothing has changed
      waiting_bytes_ += waiting_.back().cost;
      return true;
    }
    ++running_;
  }
  start(std::move(job));
  return true;
}

void Workers::hold(bool on) {
  {
    std::lock_guard lock(mu_);
    if (held_ == on) return;
    held_ = on;
  }
  while (true) {
    std::optional<Job> job;
    {
      std::lock_guard lock(mu_);
      if (held_ || running_ >= max_threads_ || waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= job->cost;
      ++running_;
    }
    if (!start(std::move(*job))) return;
  }
}

std::optional<uint64_t> Workers::start_next() {
  std::optional<Job> job;
  {
    std::lock_guard lock(mu_);
    if (running_ >= max_threads_ || waiting_.empty()) return std::nullopt;
    job = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= job->cost;
    ++running_;
  }
  const uint64_t id = job->id;
  if (!start(std::move(*job))) return std::nullopt;
  return id;
}

void Workers::withdraw(uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Job& j) { return j.id == id; });
  if (it == waiting_.end()) return;
  waiting_bytes_ -= it->cost;
  waiting_.erase(it);
}

Workers::Waiting Workers::waiting() const {
  std::lock_guard lock(mu_);
  return {waiting_.size(), waiting_bytes_};
}

bool Workers::start(Job job) {
  // Shared with the thread, so that the job is still at hand when the
  // thread cannot be started.
  std::shared_ptr<Job> held;
  try {
    held = std::make_shared<Job>(std::move(job));  // when it throws, job is as it was
    std::thread([self = shared_from_this(), held] { self->work(std::move(*held)); }).detach();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  not_started(held ? std::move(*held) : std::move(job));
  return false;
}

// No thread could be started for the job, for want of memory for its stack
// (or of threads): it waits for a thread that runs; when none does, no job
// can be worked on now, and it and every job waiting are answered at once
// that their replies cannot be made.
void Workers::not_started(Job job) {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(mu_);
    --running_;
    if (running_ > 0) {
      // It waits for a thread that runs; when even that takes memory that
      // is not there, it alone is answered.
      try {
        waiting_.push_front(std::move(job));  // as it was when this throws
        waiting_bytes_ += waiting_.front().cost;
        return;
      } catch (const std::bad_alloc&) {
      }
    } else {
      jobs.swap(waiting_);
      waiting_bytes_ = 0;
    }
  }
  // Each job's reply travels in its own node: answering takes no memory
  // besides the replies' own (and a reply without it is none: its
  // connection closes).
  Parcel parcel;
  const auto answer = [&](Job& unmade) {
    Made& made = unmade.node.front();
    made.id = unmade.id;
    made.reply = out_of_memory_reply(unmade.request);
    parcel.splice(parcel.end(), unmade.node);
  };
  answer(job);
  for (Job& unmade : jobs) answer(unmade);
  static wm_log::RateLimited log(std::chrono::seconds(10));
  try {
    log.line("quorvel-code wm: no thread could be started to make a reply; answered " +
             std::to_string(parcel.size()) + " out of memory\n");
  } catch (const std::bad_alloc&) {
  }
  mailbox_->post(std::move(parcel), false);
}

void Workers::work(Job job) {
  while (true) {
    Made& made = job.node.front();
    made.id = job.id;
    made.reply = reply_to(job);
    mailbox_->post(std::move(job.node));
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

wm_handler::Reply Workers::reply_to(const Job& job) {
  try {
    return answer_(*store_, job.request);
  } catch (const std::bad_alloc&) {
    // What the reply took so far is given back as the exception leaves.
  } catch (const std::length_error&) {
    // A string or vector asked for more than it may ever hold.
  }
  return out_of_memory_reply(job.request);
}

wm_handler::Reply Workers::out_of_memory_reply(const support::Result<wm_protocol::Request>& request) noexcept {
  try {
    return wm_handler::out_of_memory_reply(request);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace wm_workers
