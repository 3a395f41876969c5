// GTK and WebKit are used only on the GTK main thread; blocking work runs on a small pool of named worker
// threads whose results come back through the main context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::desktop {

// Runs `fn` on the GTK main thread (from any thread), in order of posting.
void post_to_main(std::function<void()> fn);

// The shell's workers: at most `max_threads` threads, started as work arrives and kept for the next job, and
// at most `max_queued` jobs waiting behind them. A job offered beyond that is refused, so a flood of work
// costs errors, not threads. The destructor drops the jobs not yet started and joins the threads (the owner
// cancels the transfers under way first), so no thread outlives its owner.
class Workers {
 public:
  static constexpr std::size_t kMaxThreads = 8;
  static constexpr std::size_t kMaxQueued = 64;

  explicit Workers(std::size_t max_threads = kMaxThreads, std::size_t max_queued = kMaxQueued);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  // Queues `fn` to run under the thread name `name`; false (and `fn` dropped) when the queue is full.
  [[nodiscard]] bool post(std::string name, std::function<void()> fn);

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };
  void run_jobs();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelto::desktop
