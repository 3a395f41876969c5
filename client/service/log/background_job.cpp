#include "client/service/log/background_job.h"

#include <pthread.h>

#include <csignal>
#include <utility>

namespace zelto::log {
namespace {

// Starts a thread with every signal blocked, so that signals meant for the process (SIGTERM waited for
// with sigwait by the entry point) are never delivered to it.
std::thread StartWithSignalsBlocked(std::function<void()> body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

BackgroundJob::BackgroundJob(std::string thread_name, std::function<void()> job)
    : thread_name_(std::move(thread_name)), job_(std::move(job)) {}

BackgroundJob::~BackgroundJob() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundJob::Request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (!thread_.joinable()) thread_ = StartWithSignalsBlocked([this] { Loop(); });
  }
  changed_.notify_all();
}

void BackgroundJob::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !requested_ && !running_; });
}

void BackgroundJob::Loop() {
  pthread_setname_np(pthread_self(), thread_name_.c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return requested_ || stopping_; });
    if (!requested_) return;
    requested_ = false;
    running_ = true;
    lock.unlock();
    job_();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace zelto::log
