// Counters of long-lived background tasks by kind, so the periodic metrics log can show how many of each are
// alive and a leak shows up by name.
//
//   debug::Track("j6.readLoop");
//   ...                               // the task runs
//   debug::Untrack("j6.readLoop");
//
// Names in use: "vpn.errorRetry", "j6.readLoop", "j6.drainTimeout", "j6.degradedRetry", "dns.streamConn",
// "dns.streamQuery". Safe from any thread.
// The counters are the service's (TaskCounters, installed while it runs); a task that runs without them
// (a test without a service, a task ending after the service's stop) is not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zelto::debug {

// The counters themselves. Entries are never removed and map nodes never move, so a counter found under the
// shared lock changes by one atomic addition; only the first Track of a name takes the exclusive lock.
class TaskCounters {
 public:
  // Adds `delta` to the counter `name`; an unknown name is created first when `create`, else left alone.
  void Add(std::string_view name, std::int64_t delta, bool create);
  std::map<std::string, std::int64_t> NonZero() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::atomic<std::int64_t>, std::less<>> counters_;
};

// Adds 1 to the counter `name`, creating it first when needed.
void Track(std::string_view name);

// Subtracts 1 from the counter `name` when it exists (it may go below zero); an unknown name changes nothing.
void Untrack(std::string_view name);

// Every counter whose value is not 0, negative ones included. Each value is read atomically, but not all at
// one instant. Empty when no counters are installed.
std::map<std::string, std::int64_t> GetCounts();

// GetCounts as one JSON object: "{}" when empty, else {"name":value,...}. Names are written unescaped; the
// names in use need no escaping.
std::string GetCountsJSON();

}  // namespace zelto::debug
