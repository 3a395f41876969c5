/*
 * Tests DNSCache's keying, lifetime bounds, private copies, LRU eviction, hit and miss counting
 * and clean-up against a clock moved by hand, and checks that CleanupTask's Stop waits for a pass
 * in progress. Every read goes through Hits, that is Get with a fresh query, so each read also
 * counts a hit or a miss. The lifetime table traces ExtractMinTtl and the configured bounds case
 * by case, checking each edge of an entry's life.
 */
#include "client/service/core/dns/dns_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "client/service/core/dns/dns_test_fakes.h"
#include "client/service/core/dns/dns_test_packets.h"

namespace zelto::dns {
namespace {

using namespace std::chrono_literals;
using testing::MakeOptRecord;
using testing::MakeQuery;
using testing::MakeReply;
using testing::TtlAt;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  DNSCache::Clock AsClock() {
    // Captures this, so the ManualClock must outlive the cache; each test declares it first.
    return [this] { return now; };
  }
};

bool Hits(DNSCache& cache, const std::string& name, ldns_rr_type type = LDNS_RR_TYPE_A) {
  return cache.Get(*MakeQuery(name, type, 1)) != nullptr;
}

std::string ARecord(const std::string& name, uint32_t ttl) {
  return name + ". " + std::to_string(ttl) + " IN A 192.0.2.1";
}

TEST(CacheKeyTest, LowerCaseNameAndDecimalType) {
  EXPECT_EQ(CacheKey("Example.COM", 1), "example.com:1");
  EXPECT_EQ(CacheKey("example.com", 28), "example.com:28");
}

TEST(DNSCacheTest, CaseAndTrailingDotShareAnEntryTypesDoNot) {
  ManualClock clock;
  DNSCache cache({}, clock.AsClock());
  // Stored as "example.com". Reads spelled "EXAMPLE.com." still hit, because Get drops one
  // trailing dot and CacheKey folds case.
  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 60)}));

  EXPECT_TRUE(Hits(cache, "EXAMPLE.com."));
  EXPECT_TRUE(Hits(cache, "example.COM"));
  EXPECT_FALSE(Hits(cache, "example.com", LDNS_RR_TYPE_AAAA));
  EXPECT_EQ(cache.GetCacheStats().entries, 1);
}

struct LifetimeCase {
  std::string label;
  CacheConfig config;
  std::vector<uint32_t> answer_ttls;
  std::optional<std::chrono::seconds> lifetime;  // nothing: not stored

  friend void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.label; }
};

class LifetimeTest : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(LifetimeTest, EntryLivesExactlyItsLifetime) {
  const LifetimeCase& c = GetParam();
  ManualClock clock;
  DNSCache cache(c.config, clock.AsClock());
  std::vector<std::string> answers;
  for (uint32_t ttl : c.answer_ttls) answers.push_back(ARecord("example.com", ttl));
  PacketPtr reply = MakeReply("example.com", LDNS_RR_TYPE_A, answers);
  // EDNS: the OPT record's TTL field is flags, never a lifetime.
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ADDITIONAL, MakeOptRecord(1));
  cache.Set("example.com", 1, *reply);
  const auto stored_at = clock.now;

  if (!c.lifetime) {
    EXPECT_FALSE(Hits(cache, "example.com"));
    return;
  }
  // Both edges are checked: at exactly the lifetime the entry is still fresh, and 1 ms later it is
  // gone.
  clock.now = stored_at + *c.lifetime;
  EXPECT_TRUE(Hits(cache, "example.com")) << "still fresh at the end of its lifetime";
  clock.now = stored_at + *c.lifetime + 1ms;
  EXPECT_FALSE(Hits(cache, "example.com")) << "stale just after it";
}

// A 10 s floor lets answer TTLs under an hour show through; MaxEntries 0 takes the default.
const CacheConfig kLowFloor{0, 10s, 4h};

INSTANTIATE_TEST_SUITE_P(
    Bounds, LifetimeTest,
    ::testing::Values(LifetimeCase{"AllZeroTakesTheDefault", {}, {0, 0}, 3600s},
                      LifetimeCase{"BelowTheFloorIsRaised", {}, {30}, 3600s},
                      LifetimeCase{"SmallestNonZeroAnswerCounts", kLowFloor, {0, 7200, 100, 300}, 100s},
                      LifetimeCase{"NeverAboveAnHourBeforeTheBounds", kLowFloor, {86400}, 3600s},
                      LifetimeCase{"FloorInWholeSeconds", {0, 90500ms, 4h}, {30}, 90s},
                      LifetimeCase{"CeilingCapsARaisedFloor", {0, 7200s, 5400s}, {30}, 5400s},
                      LifetimeCase{"NoAnswersNotStored", {}, {}, std::nullopt}),
    [](const auto& test_info) { return test_info.param.label; });

TEST(DNSCacheTest, HitCarriesAskersIdAndQuestionAndStoredTtls) {
  ManualClock clock;
  DNSCache cache(kLowFloor, clock.AsClock());
  // Reply id 7 differs from the query's 0x4321, so the check below shows the id was rewritten.
  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 100)}, 7));
  clock.now += 50s;

  PacketPtr hit = cache.Get(*MakeQuery("eXAMple.cOm", LDNS_RR_TYPE_A, 0x4321));

  ASSERT_TRUE(hit);
  EXPECT_EQ(ldns_pkt_id(hit.get()), 0x4321);
  // The mixed-case spelling of the asker survives, though the key is lower-case.
  EXPECT_EQ(FirstQuestion(*hit)->name, "eXAMple.cOm");
  EXPECT_EQ(TtlAt(ldns_pkt_answer(hit.get()), 0), 100u) << "TTLs are not counted down";
}

TEST(DNSCacheTest, StoredCopyIsPrivate) {
  ManualClock clock;
  DNSCache cache(kLowFloor, clock.AsClock());
  PacketPtr reply = MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 100)});
  cache.Set("example.com", 1, *reply);
  // Changing the caller's packet after Set must not reach the cache, since Set stored packed
  // bytes.
  ldns_rr_set_ttl(ldns_rr_list_rr(ldns_pkt_answer(reply.get()), 0), 1);
  reply.reset();

  PacketPtr first = cache.Get(*MakeQuery("example.com", LDNS_RR_TYPE_A, 1));
  ASSERT_TRUE(first);
  // Each Get unpacks anew, so changing one result leaves the next at 100.
  ldns_rr_set_ttl(ldns_rr_list_rr(ldns_pkt_answer(first.get()), 0), 2);
  PacketPtr second = cache.Get(*MakeQuery("example.com", LDNS_RR_TYPE_A, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(TtlAt(ldns_pkt_answer(second.get()), 0), 100u);
}

TEST(DNSCacheTest, EvictsLeastRecentlyUsedAtTheBound) {
  ManualClock clock;
  // Capacity 3; the zero TTL bounds take the defaults.
  DNSCache cache({3, 0s, 0s}, clock.AsClock());
  auto store = [&](const std::string& name) {
    cache.Set(name, 1, *MakeReply(name, LDNS_RR_TYPE_A, {ARecord(name, 60)}));
  };
  store("a.test");
  store("b.test");
  store("c.test");
  ASSERT_TRUE(Hits(cache, "a.test"));  // now b is the least recently used
  store("d.test");                     // evicts b
  store("c.test");                     // replaces c, evicts nothing; order a, d, c
  store("e.test");                     // evicts a

  EXPECT_EQ(cache.GetCacheStats().entries, 3);
  EXPECT_FALSE(Hits(cache, "a.test"));
  EXPECT_FALSE(Hits(cache, "b.test"));
  EXPECT_TRUE(Hits(cache, "c.test"));
  EXPECT_TRUE(Hits(cache, "d.test"));
  EXPECT_TRUE(Hits(cache, "e.test"));
}

TEST(DNSCacheTest, ReplacingAKeyRenewsItsReplyAndLifetime) {
  ManualClock clock;
  DNSCache cache(kLowFloor, clock.AsClock());
  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 100)}));
  // The first entry would expire at 100 s. The replacement at 90 s with TTL 50 lives until 140 s,
  // so the read at 130 s hits the new reply.
  clock.now += 90s;
  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 50)}));
  clock.now += 40s;

  PacketPtr hit = cache.Get(*MakeQuery("example.com", LDNS_RR_TYPE_A, 1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(TtlAt(ldns_pkt_answer(hit.get()), 0), 50u);
  EXPECT_EQ(cache.GetCacheStats().entries, 1);
}

TEST(DNSCacheTest, CountsHitsAndMissesStaleReadsRemoveTheEntry) {
  ManualClock clock;
  DNSCache cache({}, clock.AsClock());
  CacheStats stats = cache.GetCacheStats();
  EXPECT_EQ(stats.hit_rate, 0.0);
  EXPECT_EQ(stats.max_entries, 5000);

  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 60)}));
  EXPECT_TRUE(Hits(cache, "example.com"));
  EXPECT_FALSE(Hits(cache, "absent.test"));
  // The default 3600 s floor stretches the 60 s TTL, so at 3601 s the entry is stale and the read
  // removes it.
  clock.now += 3601s;
  EXPECT_FALSE(Hits(cache, "example.com"));

  stats = cache.GetCacheStats();
  EXPECT_EQ(stats.entries, 0) << "the stale read removed the entry";
  EXPECT_EQ(stats.hit_count, 1);
  EXPECT_EQ(stats.miss_count, 2);
  EXPECT_DOUBLE_EQ(stats.hit_rate, 1.0 / 3.0);
}

TEST(DNSCacheTest, CleanupRemovesOnlyStaleEntries) {
  ManualClock clock;
  DNSCache cache(kLowFloor, clock.AsClock());
  // With the 10 s floor these live 20 s and 100 s, so at 21 s only the short entry is stale.
  cache.Set("short.test", 1, *MakeReply("short.test", LDNS_RR_TYPE_A, {ARecord("short.test", 20)}));
  cache.Set("long.test", 1, *MakeReply("long.test", LDNS_RR_TYPE_A, {ARecord("long.test", 100)}));
  clock.now += 21s;

  cache.Cleanup();

  const CacheStats stats = cache.GetCacheStats();
  EXPECT_EQ(stats.entries, 1);
  EXPECT_EQ(stats.miss_count, 0) << "clean-up is no lookup";
  EXPECT_TRUE(Hits(cache, "long.test"));
}

TEST(CleanupTaskTest, RunsPassesAndStopWaitsForThePassInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // These flags and `now` are shared with the cache's clock and guarded by `mutex`.
  bool hold_next_read = false;
  bool held = false;
  bool released = false;
  // The clean-up pass reads the clock first; holding that read keeps the pass in progress.
  DNSCache cache(kLowFloor, [&] {
    std::unique_lock lock(mutex);
    if (hold_next_read) {
      hold_next_read = false;
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return now;
  });
  // The TTL 20 gives a 20 s lifetime under kLowFloor.
  cache.Set("example.com", 1, *MakeReply("example.com", LDNS_RR_TYPE_A, {ARecord("example.com", 20)}));
  {
    std::lock_guard lock(mutex);
    now += 21s;
    // Set only after Set has read the clock, so that only the clean-up pass's read is held.
    hold_next_read = true;
  }

  testing::CleanupPools pools;
  // A 1 ms interval brings the first pass almost at once.
  CleanupTask task(cache, pools.threads(), 1ms);
  {
    std::unique_lock lock(mutex);
    // From here on the pass is blocked inside its clock read, before it removes anything.
    changed.wait(lock, [&] { return held; });
  }
  // Stop runs on another thread because it must block until the held pass finishes.
  auto stopped = std::async(std::launch::async, [&] { task.Stop(); });
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  stopped.get();

  // The entry can only be gone if the held pass ran to its end before Stop returned.
  EXPECT_EQ(cache.GetCacheStats().entries, 0) << "the pass in progress finished before Stop returned";
}

}  // namespace
}  // namespace zelto::dns
