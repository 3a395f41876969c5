// The virtual DNS server's cache of upstream replies, keyed by name and query type. Bounded in entries with
// least-recently-used eviction; each entry lives for a time derived from the reply's answer TTLs within
// fixed bounds, and stale entries go on read or in the periodic clean-up. Replies are kept packed, so a
// hit for a packed query is answered without unpacking and packing the reply again.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/service/common/thread_pools.h"
#include "client/service/core/dns/dns_message.h"

namespace zelto::dns {

// Values that are not positive take the defaults (5000 entries, 1 h, 4 h).
struct CacheConfig {
  int64_t MaxEntries = 0;
  std::chrono::nanoseconds MinTTL{0};
  std::chrono::nanoseconds MaxTTL{0};
};

struct CacheStats {
  int64_t entries = 0;
  int64_t max_entries = 0;
  int64_t hit_count = 0;
  int64_t miss_count = 0;
  double hit_rate = 0;  // hits / (hits + misses), 0 before the first lookup
};

// The name in lower case, ":" and the type in decimal: Example.COM with type 1 gives example.com:1.
std::string CacheKey(std::string_view name, uint16_t type);

// The lifetime a reply earns before the bounds: the smallest non-zero answer TTL, at most 3600 s, and
// 3600 s when no answer carries a non-zero TTL.
std::chrono::seconds ExtractMinTtl(const ldns_pkt& reply);

class DNSCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DNSCache(CacheConfig config = {}, Clock clock = std::chrono::steady_clock::now);
  DNSCache(const DNSCache&) = delete;
  DNSCache& operator=(const DNSCache&) = delete;

  // The cached reply to the query's first question, keyed by its name without one trailing ".", carrying
  // the query's id and question section; nothing on a miss or when the query has no question. The TTLs
  // are those stored, not counted down.
  PacketPtr Get(const ldns_pkt& query);
  // The same reply packed, for `query` as it came (`wire`), whose first question the caller has read:
  // what packing Get's answer gives.
  std::optional<std::vector<uint8_t>> GetPacked(const ldns_pkt& query, const Question& question,
                                                std::span<const uint8_t> wire);
  // The stored reply for `question` with the id and question of `wire`, when it is fresh and the stored
  // bytes take them in place (WithQueryIdAndQuestion); counted as a hit then, and nothing counted
  // otherwise, so a caller that goes on to GetPacked counts a miss once.
  std::optional<std::vector<uint8_t>> GetPackedInPlace(const Question& question,
                                                       std::span<const uint8_t> wire);
  // Stores a private copy of the reply under (name, type) when it has answer records (and packs).
  void Set(std::string_view name, uint16_t type, const ldns_pkt& reply);
  // The same when the caller has packed the reply already: `packed` is PackMessage(reply).
  void Set(std::string_view name, uint16_t type, const ldns_pkt& reply, std::vector<uint8_t> packed);
  // One clean-up pass: removes every entry that has gone stale.
  void Cleanup();

  CacheStats GetCacheStats() const;
  const CacheConfig& config() const { return config_; }

 private:
  struct Entry {
    std::vector<uint8_t> msg;  // packed
    std::chrono::steady_clock::time_point expire_time;
    std::chrono::steady_clock::time_point access_time;
    std::list<std::string>::iterator access_position;
  };

  // A copy of the fresh entry for the question, counted as a hit or a miss.
  std::optional<std::vector<uint8_t>> Lookup(const Question& question);
  // The fresh entry for the question as `answer` makes it from the stored bytes, counted as a hit when it
  // makes one; a stale entry goes. A miss is counted when `count_miss` says so.
  template <class Answer>
  std::optional<std::vector<uint8_t>> Take(const Question& question, bool count_miss, Answer answer);
  void RemoveEntryLocked(const std::string& key);
  void PromoteKeyLocked(Entry& entry);

  const CacheConfig config_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> access_list_;  // least recently used first; every key once
  std::atomic<int64_t> hit_count_{0};
  std::atomic<int64_t> miss_count_{0};
};

inline constexpr std::chrono::seconds kCleanupInterval{60};

// Where the clean-up passes run: their timer on `network`, the passes on `blocking`. Both outlive the task.
struct CleanupThreads {
  boost::asio::any_io_executor network;
  common::BlockingPool* blocking = nullptr;
};

// Runs the cache's clean-up pass every interval (the first one interval after the start) until stopped.
class CleanupTask {
 public:
  CleanupTask(DNSCache& cache, CleanupThreads threads,
              std::chrono::steady_clock::duration interval = kCleanupInterval);
  // Stops the task.
  ~CleanupTask();
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

  // Ends the task; returns once a pass in progress has finished.
  void Stop();

 private:
  common::PeriodicJob passes_;
};

}  // namespace zelto::dns
