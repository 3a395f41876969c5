// GTK and WebKit are used only on the GTK main thread; blocking work runs on named worker threads whose
// results come back through the main context.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::desktop {

// Runs `fn` on the GTK main thread (from any thread), in order of posting.
void post_to_main(std::function<void()> fn);

// Owns the worker threads of the shell. Finished workers are joined on the next spawn; the destructor joins
// the rest, so no thread outlives its owner.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  void spawn(const std::string& name, std::function<void()> fn);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap(bool all);

  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace zelto::desktop
