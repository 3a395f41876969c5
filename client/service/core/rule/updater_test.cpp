/*
 * Tests the rule updater against a local list server. A full update writes a compressed cache
 * entry for each of the three configurations and stores the update time. An offline update on an
 * empty folder falls back to the global text, and lists that cannot be fetched keep their earlier
 * entries. The update fails only when no configuration could be written. The fixture's members are
 * built in declaration order, so the data folder, the server and the download base variable exist
 * before the updater is. PendingRuleUpdates is tested on its own for per-name waiting, and the
 * daily loop is driven tick by tick with a fake clock.
 */
#include "client/service/core/rule/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/service/common/file_cache.h"
#include "client/service/common/storage.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/rule/providers_test_server.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/core/rule/updater_pending.h"
#include "client/service/core/rule/updater_test_support.h"
#include "tests/support/test_support.h"

namespace zelto::rule {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// The configurations the offline test walks; each has its own cache entry under RuleCacheKey.
constexpr const char* kConfigNames[] = {"global", "cn_blacklist", "cn_whitelist"};

class RuleUpdates : public ::testing::Test {
 protected:
  // The decompressed entry of a configuration.
  std::string StoredText(std::string_view name) {
    auto entry = common::FileCacheGet(RuleCacheKey(name));
    if (!entry) return "<none>";
    auto reader = GzipReader::Open(std::move(*entry));
    std::string text;
    char chunk[4096];
    for (;;) {
      auto n = (*reader)->Read(chunk);
      // A read error ends the loop like the end of data, so a damaged entry yields the text
      // decoded so far and the comparison fails.
      if (!n.ok() || *n == 0) return text;
      text.append(chunk, *n);
    }
  }
  // The raw, still compressed bytes, so a test can check that an entry was left untouched byte for
  // byte.
  std::string StoredBytes(std::string_view name) {
    auto entry = common::FileCacheGet(RuleCacheKey(name));
    return entry ? *entry : "<none>";
  }

  test::TestDataFolder folder_;
  test::RuleListServer server_{test::ProviderFixtures()};
  // Read once, by the registry's first use.
  zelto::testing::ScopedEnv base_{"ZELTO_RULE_DOWNLOAD_BASE", server_.BaseUrl()};
  // Local time 09:30 at +08:00, which the first test expects back as the stored update time.
  test::FakeClock clock_{"2024-05-02T09:30:00", hours(8)};
  // Started by one test only; the others run each update themselves.
  common::NetworkPool network_{1, "net"};
  common::BlockingPool blocking_{1, std::chrono::seconds(1), "blocking"};
  RuleDownloads downloads_{std::chrono::milliseconds(0)};
  PendingRuleUpdates pending_;
  RuleUpdater updater_{network_.executor(), blocking_, downloads_, pending_};
};

TEST_F(RuleUpdates, AnUpdateStoresEveryConfigurationAndItsTime) {
  // UpdateRules runs the whole update on the calling thread and returns only when every
  // configuration has been tried.
  ASSERT_TRUE(updater_.UpdateRules(clock_).ok());
  EXPECT_EQ(StoredText("global"), GlobalRuleText());
  EXPECT_EQ(StoredText("cn_blacklist"), test::ReadRuleFixture("cn_blacklist.expected.txt"));
  EXPECT_EQ(StoredText("cn_whitelist"), test::ReadRuleFixture("cn_whitelist.expected.txt"));
  EXPECT_EQ(FormatStoredTime(LastRuleUpdate()), "2024-05-02T09:30:00+08:00");
  EXPECT_FALSE(ShouldDailyUpdate(clock_)) << "the daily update of that day is done";
}

TEST_F(RuleUpdates, StartPostsTheInitialUpdateAndStopWaitsForIt) {
  // Stop right after Start must still let the posted initial update finish, so the whitelist entry
  // and the update time are present afterwards.
  updater_.Start();
  updater_.Stop();
  EXPECT_EQ(StoredText("cn_whitelist"), test::ReadRuleFixture("cn_whitelist.expected.txt"));
  EXPECT_FALSE(LastRuleUpdate().zero);
}

TEST_F(RuleUpdates, OfflineOnAFreshFolderStoresTheGlobalText) {
  // With the server down and no earlier entries, each configuration gets the global text and the
  // update still counts as done, with a time stored.
  server_.Stop();
  ASSERT_TRUE(updater_.UpdateRules(clock_).ok());
  for (const char* name : kConfigNames) EXPECT_EQ(StoredText(name), GlobalRuleText()) << name;
  EXPECT_FALSE(LastRuleUpdate().zero);
}

TEST_F(RuleUpdates, ListsThatCannotBeFetchedKeepTheStoredEntries) {
  ASSERT_TRUE(updater_.UpdateRules(clock_).ok());
  const std::string blacklist = StoredBytes("cn_blacklist");
  const std::string whitelist = StoredBytes("cn_whitelist");

  server_.Stop();
  fs::remove_all(folder_.Cache() / "rules");  // every list is due again
  // This update cannot reach the server, so the entries from the first update must survive byte
  // for byte rather than be replaced by the global fallback.
  ASSERT_TRUE(updater_.UpdateRules(clock_).ok());
  EXPECT_EQ(StoredBytes("cn_blacklist"), blacklist);
  EXPECT_EQ(StoredBytes("cn_whitelist"), whitelist);
}

TEST_F(RuleUpdates, TheUpdateFailsOnlyWhenNoConfigurationIsStored) {
  struct Case {
    std::vector<std::string> unwritable;
    bool succeeds;
  };
  // Blocking only global leaves both lists writable, so the update succeeds; blocking all three
  // leaves nothing stored, so the update fails with that message and no update time.
  const Case cases[] = {{{"global"}, true}, {{"global", "cn_blacklist", "cn_whitelist"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unwritable.size());
    // Each case starts from an empty cache and no stored update time, so one case's entries cannot
    // satisfy the next.
    fs::remove_all(folder_.Cache());
    ASSERT_TRUE(common::DataDelete(kLastUpdateKey).ok());
    // A folder where the entry belongs cannot be replaced by a file.
    for (const auto& name : c.unwritable) {
      fs::create_directories(folder_.Cache() / (RuleCacheKey(name) + ".bin") / "occupied");
    }
    common::Status updated = updater_.UpdateRules(clock_);
    ASSERT_EQ(updated.ok(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(updated.error().Message(), "所有规则更新失败");
    }
    // The update time is stored exactly when the update succeeds.
    EXPECT_EQ(LastRuleUpdate().zero, !c.succeeds);
  }
}

TEST(PendingRuleUpdates, AReloadWaitsForItsConfigurationOnly) {
  test::TestDataFolder folder;
  PendingRuleUpdates pending;
  pending.Register(std::vector<std::string>{"cn_blacklist", "cn_whitelist"});
  pending.Wait("global");  // returns at once: no waiter for it

  std::atomic<bool> stored{false};
  std::atomic<bool> saw_entry{false};
  // saw_entry records whether the entry had been stored when Wait returned, which proves Wait
  // blocked until Complete and not merely until the thread ran.
  std::jthread reload([&] {
    pending.Wait("cn_whitelist");
    saw_entry = stored.load();
  });
  ASSERT_TRUE(StoreCompressedRule("cn_whitelist", GlobalRuleText()).ok());
  stored = true;
  pending.Complete("cn_whitelist");
  reload.join();
  EXPECT_TRUE(saw_entry);
  // Completes the other registered name so nothing is left pending when the test ends.
  pending.Complete("cn_blacklist");
}

// The daily updater driven tick by tick: each tick moves the clock on by the tick interval.
class DailyUpdater : public ::testing::Test {
 protected:
  // Runs the daily loop for `ticks` ticks: the tick callback returns false once the count is
  // spent, otherwise it advances the clock by one tick; the update callback counts its calls and
  // stores the current local time as the last daily update.
  int UpdatesOver(test::FakeClock& clock, int ticks) {
    int updates = 0;
    RunDailyUpdates(
        clock,
        [&] {
          if (ticks-- == 0) return false;
          clock.Advance(kDailyUpdateTick);
          return true;
        },
        [&]() -> common::Status {
          ++updates;
          return common::DataSet(kLastDailyUpdateKey, FormatStoredTime(clock.LocalNow()));
        });
    return updates;
  }

  test::TestDataFolder folder_;
};

TEST_F(DailyUpdater, RunsOncePerDayInTheMorningWindow) {
  struct Case {
    const char* start;   // local time, +08:00
    const char* stored;  // rule_last_daily_update, or null
    int ticks;
    int updates;
  };
  // The cases' times imply a ten-minute tick: 144 ticks from 06:45 reach the next morning's 06:45
  // tick.
  const Case cases[] = {
      // Started inside the window: the first tick (06:55) is past it.
      {"2024-05-02T06:45:00", nullptr, 103, 0},
      {"2024-05-02T06:45:00", nullptr, 144, 1},  // the next morning's 06:45 tick
      {"2024-05-02T06:35:00", "2024-05-01T06:44:00+08:00", 143, 1},
      // Yesterday in the offset it was stored with, although today at +08:00.
      {"2024-05-02T06:35:00", "2024-05-01T23:30:00Z", 6, 1},
      {"2024-05-02T06:35:00", "2024-05-02T06:10:00+08:00", 143, 0},
      {"2024-05-02T06:35:00", "not a time", 6, 1},
  };
  // Each case sets or clears the stored daily update before building its own clock, because the
  // loop decides from that stored value.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + (c.stored ? c.stored : "-"));
    if (c.stored) {
      ASSERT_TRUE(common::DataSet(kLastDailyUpdateKey, std::string(c.stored)).ok());
    } else {
      ASSERT_TRUE(common::DataDelete(kLastDailyUpdateKey).ok());
    }
    test::FakeClock clock(c.start, hours(8));
    EXPECT_EQ(UpdatesOver(clock, c.ticks), c.updates);
  }
}

}  // namespace
}  // namespace zelto::rule
