#include "client/service/core/rule/updater_pending.h"

#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "client/service/core/rule/engine.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

struct Waiter {
  std::promise<void> done;
  std::shared_future<void> signal = done.get_future().share();
};

// The lock guards only the map; nobody waits while holding it.
std::shared_mutex registry_lock;
std::map<std::string, std::unique_ptr<Waiter>, std::less<>> waiters;

}  // namespace

void RegisterPendingRuleUpdates(std::span<const std::string> names) {
  std::unique_lock lock(registry_lock);
  for (const auto& name : names) waiters[name] = std::make_unique<Waiter>();
}

void CompletePendingRuleUpdate(std::string_view name) {
  std::unique_lock lock(registry_lock);
  const auto it = waiters.find(name);
  if (it == waiters.end()) return;
  it->second->done.set_value();
  waiters.erase(it);
}

void WaitForPendingRuleUpdate(std::string_view name) {
  std::shared_future<void> signal;
  {
    std::shared_lock lock(registry_lock);
    const auto it = waiters.find(name);
    if (it == waiters.end()) return;
    signal = it->second->signal;
  }
  log::Debug("Waiting for rule %s download to complete...", name);
  signal.wait();
}

}  // namespace zelto::rule
