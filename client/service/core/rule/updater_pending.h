// Pending rule updates: while an update runs, a reload of a splitting configuration waits until that
// configuration's new entry is stored, so it never loads the entry the update is about to replace.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

namespace zelto::rule {

class PendingRuleUpdates {
 public:
  // Registers a waiter for each name (an update is about to rebuild them).
  void Register(std::span<const std::string> names);

  // Releases everyone waiting for `name` and forgets its waiter; nothing when none is registered.
  void Complete(std::string_view name);

  // Waits while an update of configuration `name` is pending, until it has stored its result. Called
  // without any rule lock held.
  void Wait(std::string_view name);

 private:
  struct Waiter {
    std::promise<void> done;
    std::shared_future<void> signal = done.get_future().share();
  };

  // Guards only the map; nobody waits while holding it.
  std::shared_mutex registry_lock_;
  std::map<std::string, std::unique_ptr<Waiter>, std::less<>> waiters_;
};

}  // namespace zelto::rule
