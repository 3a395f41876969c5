#include "client/service/core/j6/task_group.h"

#include "client/service/core/debug/task_counters.h"

namespace zelto::j6 {

bool TaskGroup::Started(const char* name) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->running;
  }
  debug::Track(name);
  return true;
}

void TaskGroup::Ended(State& state, const char* name) {
  debug::Untrack(name);
  std::lock_guard lock(state.mu);
  if (--state.running == 0) state.idle.notify_all();
}

void TaskGroup::StopAndWait() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace zelto::j6
