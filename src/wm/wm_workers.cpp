#include "wm/wm_workers.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "wm/wm_log.hpp"

namespace wm_workers {

void thread_failed(const std::system_error& e) {
  wm_log::line(std::string("failed to spawn thread: ") + e.what() + "\n");
  ::_exit(1);
}

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::post(Made made) {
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

std::vector<Made> Mailbox::take() {
  uint64_t count = 0;
  (void)::read(fd_, &count, sizeof count);
  std::lock_guard lock(mu_);
  bytes_ = 0;
  room_.notify_all();
  return std::exchange(made_, {});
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
      waiting_bytes_ += job.cost;
      waiting_.push_back(std::move(job));
      return true;
    }
    ++running_;
  }
  start(std::move(job));
  return true;
}

void Workers::hold(bool on) {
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

void Workers::start(Job job) {
  try {
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable { self->work(std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    thread_failed(e);
  }
}

void Workers::work(Job job) {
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

}  // namespace wm_workers
