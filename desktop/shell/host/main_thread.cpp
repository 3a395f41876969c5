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

Workers::~Workers() {
  reap(true);
}

void Workers::spawn(const std::string& name, std::function<void()> fn) {
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done, name]() {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_guarded(name, fn);
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  workers_.push_back({std::move(thread), done});
}

void Workers::reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker.thread.join();
}

}  // namespace zelto::desktop
