#include "client/service/core/rule/updater_pending.h"

#include <mutex>

#include "client/service/log/log.h"

namespace zelto::rule {

void PendingRuleUpdates::Register(std::span<const std::string> names) {
  std::unique_lock lock(registry_lock_);
  for (const auto& name : names) waiters_[name] = std::make_unique<Waiter>();
}

void PendingRuleUpdates::Complete(std::string_view name) {
  std::unique_lock lock(registry_lock_);
  const auto it = waiters_.find(name);
  if (it == waiters_.end()) return;
  it->second->done.set_value();
  waiters_.erase(it);
}

void PendingRuleUpdates::Wait(std::string_view name) {
  std::shared_future<void> signal;
  {
    std::shared_lock lock(registry_lock_);
    const auto it = waiters_.find(name);
    if (it == waiters_.end()) return;
    signal = it->second->signal;
  }
  log::Debug("Waiting for rule %s download to complete...", name);
  signal.wait();
}

}  // namespace zelto::rule
