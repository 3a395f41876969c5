/*
 * Caches packed upstream DNS replies under a lower-cased "name:type" key, with a map for lookup
 * and a list that orders keys from least to most recently used. Set derives each entry's lifetime
 * from the answer TTLs, clamped to the configured bounds, and evicts from the front of the list
 * when the cache is full. Every read goes through Take, which drops a stale entry, counts hits and
 * misses, and moves a hit to the back; Get unpacks the copy, while GetPacked and GetPackedInPlace
 * rewrite it with the asker's id and question. A shared mutex guards the map and the list, and
 * CleanupTask runs Cleanup periodically on the blocking pool.
 */
#include "client/service/core/dns/dns_cache.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns {

namespace {

constexpr int64_t kDefaultMaxEntries = 5000;
constexpr std::chrono::seconds kDefaultMinTtl{3600};
constexpr std::chrono::seconds kDefaultMaxTtl{4 * 3600};
// Also the starting value of ExtractMinTtl's scan, so no reply earns more than this before the
// configured bounds apply.
constexpr std::chrono::seconds kLifetimeWithoutTtl{3600};

CacheConfig WithDefaults(CacheConfig config) {
  if (config.MaxEntries <= 0) config.MaxEntries = kDefaultMaxEntries;
  // MinTTL is not checked against MaxTTL. Set raises to the floor first and then caps, so a 7200 s
  // floor with a 5400 s ceiling gives 5400 s.
  if (config.MinTTL <= std::chrono::nanoseconds::zero()) config.MinTTL = kDefaultMinTtl;
  if (config.MaxTTL <= std::chrono::nanoseconds::zero()) config.MaxTTL = kDefaultMaxTtl;
  return config;
}

// Set stores nothing for a reply whose answer section is absent or empty.
bool HasAnswers(const ldns_pkt& reply) {
  const ldns_rr_list* answers = ldns_pkt_answer(&reply);
  return answers != nullptr && ldns_rr_list_rr_count(answers) > 0;
}

// The stored reply unpacked, with the query's id and question; stored only once packed, so it unpacks.
PacketPtr ReplyForQuery(const ldns_pkt& query, std::span<const uint8_t> packed) {
  common::Result<PacketPtr> reply = UnpackMessage(packed);
  if (!reply) return nullptr;
  // The stored bytes carry the id and question spelling of the query that filled the cache; these
  // are overwritten so the asker sees its own.
  CopyIdAndQuestion(query, **reply);
  return std::move(*reply);
}

}  // namespace

std::string CacheKey(std::string_view name, uint16_t type) {
  const std::string type_text = std::to_string(type);
  std::string key;
  key.reserve(name.size() + 1 + type_text.size());
  // Folds only ASCII A–Z, byte by byte and independent of locale; other bytes pass through. No
  // trailing dot is removed here, so "a." and "a" give different keys.
  std::transform(name.begin(), name.end(), std::back_inserter(key),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  key += ':';
  key += type_text;
  return key;
}

std::chrono::seconds ExtractMinTtl(const ldns_pkt& reply) {
  // Zero TTLs are skipped, so answer TTLs 0, 7200, 100 and 300 give 100 s, a lone 86400 gives 3600
  // s, and all zeros give 3600 s. Only the answer section is read, so an OPT record's TTL field
  // never counts.
  uint32_t smallest = kLifetimeWithoutTtl.count();
  const ldns_rr_list* answers = ldns_pkt_answer(&reply);
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const uint32_t ttl = ldns_rr_ttl(ldns_rr_list_rr(answers, i));
    if (ttl != 0) smallest = std::min(smallest, ttl);
  }
  return std::chrono::seconds(smallest);
}

DNSCache::DNSCache(CacheConfig config, Clock clock)
    : config_(WithDefaults(config)), clock_(std::move(clock)) {}

template <class Answer>
std::optional<std::vector<uint8_t>> DNSCache::Take(const Question& question, bool count_miss, Answer answer) {
  const std::string key = CacheKey(question.name, question.type);
  // The clock is read before locking. An entry stays fresh while now is at most expire_time, so it
  // hits exactly at expiry and misses 1 ms later.
  const auto now = clock_();
  // This is an exclusive lock even for reads, because a hit reorders access_list_ and a stale
  // entry is erased.
  std::unique_lock lock(mu_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || now > found->second.expire_time) {
    if (found != entries_.end()) RemoveEntryLocked(key);  // stale
    if (count_miss) miss_count_.fetch_add(1);
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> made = answer(found->second.msg);
  // When `answer` makes nothing, no hit is counted and the entry is neither promoted nor touched.
  if (!made) return std::nullopt;
  found->second.access_time = now;
  PromoteKeyLocked(found->second);
  hit_count_.fetch_add(1);
  return made;
}

std::optional<std::vector<uint8_t>> DNSCache::Lookup(const Question& question) {
  // Copies the stored bytes while the lock is held, so the caller owns them even if the entry is
  // later replaced or evicted.
  return Take(question, true, [](const std::vector<uint8_t>& stored) { return std::optional(stored); });
}

PacketPtr DNSCache::Get(const ldns_pkt& query) {
  const std::optional<Question> question = FirstQuestion(query);
  if (!question) return nullptr;
  const std::optional<std::vector<uint8_t>> packed = Lookup(*question);
  // A hit whose bytes fail to unpack has already been counted as a hit but yields nullptr.
  return packed ? ReplyForQuery(query, *packed) : nullptr;
}

std::optional<std::vector<uint8_t>> DNSCache::GetPacked(const ldns_pkt& query, const Question& question,
                                                        std::span<const uint8_t> wire) {
  const std::optional<std::vector<uint8_t>> packed = Lookup(question);
  if (!packed) return std::nullopt;
  // This is the cheap path; unpacking, patching and repacking happen only when the in-place
  // rewrite gives nothing.
  if (std::optional<std::vector<uint8_t>> answer = WithQueryIdAndQuestion(*packed, wire)) return answer;
  // A question the stored bytes cannot take in place (another count or spelling length): built anew.
  const PacketPtr reply = ReplyForQuery(query, *packed);
  if (reply == nullptr) return std::nullopt;
  common::Result<std::vector<uint8_t>> answer = PackMessage(*reply);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<std::vector<uint8_t>> DNSCache::GetPackedInPlace(const Question& question,
                                                               std::span<const uint8_t> wire) {
  return Take(question, false,
              [wire](const std::vector<uint8_t>& stored) { return WithQueryIdAndQuestion(stored, wire); });
}

void DNSCache::Set(std::string_view name, uint16_t type, const ldns_pkt& reply) {
  if (!HasAnswers(reply)) return;
  common::Result<std::vector<uint8_t>> packed = PackMessage(reply);
  if (!packed) return;  // a reply that cannot be packed cannot be served either
  Set(name, type, reply, std::move(*packed));
}

void DNSCache::Set(std::string_view name, uint16_t type, const ldns_pkt& reply, std::vector<uint8_t> packed) {
  if (!HasAnswers(reply)) return;
  std::string key = CacheKey(name, type);
  // duration_cast truncates, so a 90500 ms floor becomes 90 s.
  const auto min_ttl = std::chrono::duration_cast<std::chrono::seconds>(config_.MinTTL);
  const auto max_ttl = std::chrono::duration_cast<std::chrono::seconds>(config_.MaxTTL);
  std::chrono::seconds lifetime = ExtractMinTtl(reply);
  if (lifetime < min_ttl) lifetime = min_ttl;
  if (lifetime > max_ttl) lifetime = max_ttl;
  const auto now = clock_();
  // access_position is filled in below, once the key's list node exists.
  Entry entry{std::move(packed), now + lifetime, now, {}};

  std::unique_lock lock(mu_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    // Replacing a key re-appends it as the most recently used, and evicts nothing because the size
    // does not grow.
    access_list_.erase(found->second.access_position);
  } else {
    // With MaxEntries 3 and the order a, d, c, storing e evicts a.
    while (static_cast<int64_t>(entries_.size()) >= config_.MaxEntries && !access_list_.empty()) {
      // A copy, because RemoveEntryLocked erases the list node that holds this string.
      const std::string oldest = access_list_.front();
      RemoveEntryLocked(oldest);
    }
  }
  // std::list iterators survive other insertions and erasures, which is why Entry can keep one.
  entry.access_position = access_list_.insert(access_list_.end(), key);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void DNSCache::Cleanup() {
  const auto now = clock_();
  std::vector<std::string> stale;
  {
    // The scan takes only the shared lock; a Take may remove a collected key before the exclusive
    // lock is held.
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : entries_) {
      // Uses strictly less, matching Take, so an entry at exactly its expiry survives the pass.
      if (entry.expire_time < now) stale.push_back(key);
    }
  }
  // Skips the exclusive lock when nothing is stale.
  if (stale.empty()) return;
  std::unique_lock lock(mu_);
  for (const std::string& key : stale) RemoveEntryLocked(key);
}

CacheStats DNSCache::GetCacheStats() const {
  CacheStats stats;
  {
    std::shared_lock lock(mu_);
    stats.entries = static_cast<int64_t>(entries_.size());
    stats.max_entries = config_.MaxEntries;
    // The counters are only incremented under the exclusive lock, so the shared lock gives a
    // snapshot consistent with entries.
    stats.hit_count = hit_count_.load();
    stats.miss_count = miss_count_.load();
  }
  const int64_t lookups = stats.hit_count + stats.miss_count;
  // Stays 0 with no lookups instead of dividing 0 by 0; 1 hit and 2 misses give 1/3.
  if (lookups >= 1) stats.hit_rate = static_cast<double>(stats.hit_count) / static_cast<double>(lookups);
  return stats;
}

// Safe for an absent key: a concurrent get may have removed it between the collecting step of a
// clean-up pass and its removal step.
void DNSCache::RemoveEntryLocked(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  // The list node must go first, while the entry that holds its iterator still exists.
  access_list_.erase(found->second.access_position);
  entries_.erase(found);
}

void DNSCache::PromoteKeyLocked(Entry& entry) {
  // splice moves the node without invalidating access_position.
  access_list_.splice(access_list_.end(), access_list_, entry.access_position);
}

CleanupTask::CleanupTask(DNSCache& cache, CleanupThreads threads,
                         std::chrono::steady_clock::duration interval)
    : passes_(std::move(threads.network), *threads.blocking,
              std::chrono::duration_cast<std::chrono::milliseconds>(interval),
              [&cache] { cache.Cleanup(); }) {
  passes_.Start();
}

CleanupTask::~CleanupTask() {
  // Stopping here keeps a pass from running on the cache after the task is gone.
  Stop();
}

void CleanupTask::Stop() {
  passes_.Stop();
}

}  // namespace zelto::dns
