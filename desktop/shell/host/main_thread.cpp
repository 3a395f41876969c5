#include "desktop/shell/host/main_thread.h"

#include <glib.h>
#include <pthread.h>

#include "desktop/shell/host/callback_guard.h"

namespace zelto::desktop {

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always through an idle source, so a reply is never given inside the call that asked for it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_guarded("main-thread task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Workers::Workers(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

Workers::~Workers() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool Workers::post(std::string name, std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back({std::move(name), std::move(fn)});
  // Each idle thread takes one waiting job; a job beyond them gets a thread of its own while there is room.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run_jobs(); });
  } else {
    lock.unlock();
    wake_.notify_one();
  }
  return true;
}

void Workers::run_jobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    pthread_setname_np(pthread_self(), job.name.substr(0, 15).c_str());
    run_guarded(job.name, job.fn);
    job.fn = nullptr;  // what the job holds is released before the next one waits
    lock.lock();
  }
}

}  // namespace zelto::desktop
