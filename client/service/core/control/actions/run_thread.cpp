/*
 * Runs each background job on a new thread named once at construction. Under the mutex the
 * previous thread is joined first, so concurrent Start calls never overwrite a running jthread.
 */
#include "client/service/core/control/actions/run_thread.h"

#include <pthread.h>

namespace zelto::control {

void RunThread::Start(std::function<void()> body) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread([name = name_, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.c_str());
    body();
  });
}

}  // namespace zelto::control
