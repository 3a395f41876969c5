/*
 * Tests the rule actions against a fake clock and per-test storage, comparing whole or partial
 * answers. The configuration table is expected to hold cn_blacklist, cn_whitelist and global. For
 * update_rules the real updater is replaced by a counting stub whose outcome each step sets.
 */
#include "client/service/core/control/actions/rule_actions.h"

#include <gtest/gtest.h>

#include "client/service/common/file_cache.h"
#include "client/service/common/storage.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/core/rule/testing/updater_fixture.h"
#include "client/service/core/rule/updater.h"

namespace zelto::control {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Leaves update_rules empty; the status handler never calls it.
RuleActionDeps ClockOnly(const rule::Clock& clock) {
  return {.clock = &clock, .update_rules = {}};
}

class RuleActions : public ::testing::Test {
 protected:
  // Lives for each test, around the cache and data-store writes the tests make.
  rule::test::TestDataFolder folder_;
};

TEST_F(RuleActions, StatusOfAServiceThatNeverUpdated) {
  // Only global gets a cache entry, so it alone reports a size (57); the others report 0.
  ASSERT_TRUE(common::FileCacheSet(rule::RuleCacheKey("global"), std::string(57, 'x')).ok());
  const rule::test::FakeClock clock("2024-05-02T09:00:00", hours(8));
  const SResponse answer = HandleGetRuleStatus({}, ClockOnly(clock));
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.message, "Rule status");
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "rules": {
      "cn_blacklist": {"name": "cn_blacklist", "display_name": "智能", "last_updated": "0001-01-01T00:00:00Z",
                       "update_available": true, "size": 0},
      "cn_whitelist": {"name": "cn_whitelist", "display_name": "轻量", "last_updated": "0001-01-01T00:00:00Z",
                       "update_available": true, "size": 0},
      "global": {"name": "global", "display_name": "全局", "last_updated": "0001-01-01T00:00:00Z",
                 "update_available": true, "size": 57}
    },
    "last_update": "0001-01-01T00:00:00Z",
    "next_update": "2024-05-03T06:40:00+08:00",
    "update_status": "idle"
  })");
  // Reparsing into plain json compares the objects without regard to key order.
  EXPECT_EQ(nlohmann::json::parse(answer.data.dump()), expected);
}

TEST_F(RuleActions, UpdateAvailableOnceTheLastUpdateIsADayOld) {
  rule::test::FakeClock clock("2024-05-02T09:00:00", hours(8));
  // The fake clock's 09:00 at +08:00 is 01:00Z. So 10:00 +08:00 the day before is 23 hours old and
  // 01:00Z the day before exactly 24. An unparsable stored value reports an update as available.
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-01T10:00:00+08:00", false},  // 23 hours
      {"2024-05-01T01:00:00Z", false},       // exactly 24 hours
      {"2024-05-01T08:00:00+08:00", true},   // 25 hours
      {"garbage", true},
  };
  for (const auto& [stored, available] : cases) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(common::DataSet(rule::kLastUpdateKey, std::string(stored)).ok());
    const SResponse answer = HandleGetRuleStatus({}, ClockOnly(clock));
    EXPECT_EQ(answer.data["rules"]["cn_whitelist"]["update_available"], available);
  }
}

TEST_F(RuleActions, NextUpdateIsTheComing0640LocalTime) {
  struct Case {
    const char* now;
    hours offset;
    const char* next;
  };
  // Each pair brackets 06:40: a minute or second before gives today, at or after gives tomorrow,
  // including a year change at a negative offset.
  const Case cases[] = {
      {"2024-05-02T06:39:00", hours(8), "2024-05-02T06:40:00+08:00"},
      {"2024-05-02T06:40:00", hours(8), "2024-05-03T06:40:00+08:00"},
      {"2024-12-31T06:39:59", -hours(5), "2024-12-31T06:40:00-05:00"},
      {"2024-12-31T23:59:00", -hours(5), "2025-01-01T06:40:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    const rule::test::FakeClock clock(c.now, c.offset);
    EXPECT_EQ(HandleGetRuleStatus({}, ClockOnly(clock)).data["next_update"], c.next);
  }
}

TEST_F(RuleActions, UpdateRulesUpdatesEveryConfiguration) {
  const rule::test::FakeClock clock("2024-05-02T09:00:00", hours(8));
  int updates = 0;
  common::Status outcome;
  // The stub counts calls so the test can check which requests reached the updater.
  const RuleActionDeps deps{.clock = &clock, .update_rules = [&] {
                              ++updates;
                              return outcome;
                            }};

  const SResponse status = HandleUpdateRules({{"check_only", true}}, deps);
  EXPECT_EQ(status.message, "Rule status");
  EXPECT_TRUE(status.data.contains("next_update"));
  EXPECT_EQ(updates, 0);

  ASSERT_TRUE(common::FileCacheSet(rule::RuleCacheKey("cn_blacklist"), "1234").ok());
  // rule_types names only global, yet all three configurations are updated and reported.
  const SResponse updated = HandleUpdateRules({{"rule_types", {"global"}}}, deps);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(updated.code, 0);
  EXPECT_EQ(updated.message, "Rules updated");
  EXPECT_EQ(updated.data["success"], true);
  EXPECT_EQ(updated.data["check_only"], false);
  ASSERT_EQ(updated.data["updated_rules"].size(), 3u);
  for (const auto& result : updated.data["updated_rules"]) {
    EXPECT_EQ(result["success"], true);
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(result["timestamp"], "2024-05-02T09:00:00+08:00");
    // Only cn_blacklist has a cache entry ("1234"), so its new_size is 4.
    EXPECT_EQ(result["new_size"], result["name"] == "cn_blacklist" ? 4 : 0);
  }

  outcome = common::Error("所有规则更新失败");
  const SResponse failed = HandleUpdateRules({}, deps);
  EXPECT_EQ(failed.code, 0);
  EXPECT_EQ(failed.message, "Rule update failed");
  EXPECT_EQ(failed.data["success"], false);
  for (const auto& result : failed.data["updated_rules"]) {
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "所有规则更新失败");
  }

  // A string for check_only fails the parse with 400 before any update, so the count stays at 2.
  const SResponse refused = HandleUpdateRules({{"check_only", "yes"}}, deps);
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.message, "Invalid parameters");
  EXPECT_EQ(updates, 2);
}

}  // namespace
}  // namespace zelto::control
