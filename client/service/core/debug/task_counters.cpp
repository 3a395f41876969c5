#include "client/service/core/debug/task_counters.h"

#include <mutex>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"

namespace zelto::debug {

void TaskCounters::Add(std::string_view name, std::int64_t delta, bool create) {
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

std::map<std::string, std::int64_t> TaskCounters::NonZero() const {
  std::map<std::string, std::int64_t> counts;
  std::shared_lock lock(mutex_);
  for (const auto& [name, counter] : counters_) {
    if (const std::int64_t value = counter.load(std::memory_order_relaxed); value != 0) counts[name] = value;
  }
  return counts;
}

// Find: tasks run in tests without a service, and may still end while the service stops.
void Track(std::string_view name) {
  if (TaskCounters* counters = common::Owned<TaskCounters>::Find()) counters->Add(name, 1, /*create=*/true);
}

void Untrack(std::string_view name) {
  if (TaskCounters* counters = common::Owned<TaskCounters>::Find()) counters->Add(name, -1, /*create=*/false);
}

std::map<std::string, std::int64_t> GetCounts() {
  const TaskCounters* counters = common::Owned<TaskCounters>::Find();
  return counters != nullptr ? counters->NonZero() : std::map<std::string, std::int64_t>{};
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
