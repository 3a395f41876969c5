#include "client/service/core/debug/task_counters.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "client/service/common/format.h"

namespace zelto::debug {

namespace {

// Entries are never removed and map nodes never move, so a counter found under the shared lock can be changed
// by one atomic addition; only the first Track of a name takes the exclusive lock.
class CounterTable {
 public:
  void Add(std::string_view name, std::int64_t delta, bool create) {
    {
      std::shared_lock lock(mutex_);
      if (const auto found = counters_.find(name); found != counters_.end()) {
        found->second.fetch_add(delta, std::memory_order_relaxed);
        return;
      }
    }
    if (!create) return;
    std::unique_lock lock(mutex_);
    counters_.try_emplace(std::string(name)).first->second.fetch_add(delta, std::memory_order_relaxed);
  }

  std::map<std::string, std::int64_t> NonZero() const {
    std::map<std::string, std::int64_t> counts;
    std::shared_lock lock(mutex_);
    for (const auto& [name, counter] : counters_) {
      if (const std::int64_t value = counter.load(std::memory_order_relaxed); value != 0)
        counts[name] = value;
    }
    return counts;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::atomic<std::int64_t>, std::less<>> counters_;
};

// Never destroyed: tasks may still finish while the process exits.
CounterTable& Counters() {
  static auto* table = new CounterTable;
  return *table;
}

}  // namespace

void Track(std::string_view name) {
  Counters().Add(name, 1, /*create=*/true);
}

void Untrack(std::string_view name) {
  Counters().Add(name, -1, /*create=*/false);
}

std::map<std::string, std::int64_t> GetCounts() {
  return Counters().NonZero();
}

std::string GetCountsJSON() {
  std::string json = "{";
  for (const auto& [name, value] : GetCounts()) {
    if (json.size() > 1) json += ",";
    json += common::Sprintf("\"%s\":%d", name, value);
  }
  return json + "}";
}

}  // namespace zelto::debug
