// Rule updates: rebuilding the rule cache entry of every configuration (converting the embedded Clash YAML
// of the splitting ones), once at start-up, once a day between 06:40 and 06:49 local time, and on request.
// An update never touches the live rule set; its entries take effect at the next reload.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/core/rule/updater_clock.h"

namespace zelto::rule {

// Storage keys holding the time of the last update that stored at least one configuration.
inline constexpr std::string_view kLastUpdateKey = "rule_last_update";
inline constexpr std::string_view kLastDailyUpdateKey = "rule_last_daily_update";

// The daily updater's tick, and the local window (06:40:00 to 06:49:59) in which a tick updates.
inline constexpr std::chrono::seconds kDailyUpdateTick{600};
inline constexpr std::chrono::minutes kDailyWindowStart = std::chrono::hours(6) + std::chrono::minutes(40);
inline constexpr std::chrono::minutes kDailyWindowLength{10};

// Rebuilds every configuration's entry at once; one update runs at a time, a second caller waits and then
// runs its own. A failed conversion keeps the configuration's entry (or stores the global text when it has
// none) and is not a failure. Fails with "所有规则更新失败" only when no configuration could be stored;
// otherwise records `clock`'s present under both storage keys.
common::Status UpdateRules(const Clock& clock);
common::Status UpdateRules();

// Rebuilds and stores one configuration's entry: "存储规则失败 %s: %v" when it cannot be stored.
common::Status UpdateSingleRule(const RuleConfig& config);

// The time recorded under "rule_last_update"; the zero time when there is none or it cannot be read.
ZonedTime LastRuleUpdate();

// True unless the daily-update time stored is on today's local date.
bool ShouldDailyUpdate(const Clock& clock);

// The daily updater: after every tick (`wait_for_tick` returns false to end it), runs `update` when the
// local time lies in the window and the daily update has not run today.
void RunDailyUpdates(const Clock& clock, const std::function<bool()>& wait_for_tick,
                     const std::function<common::Status()>& update);
// One tick of it.
void RunDailyCheck(const Clock& clock, const std::function<common::Status()>& update);

// EnsureRuleUpdateStarted (engine.h) starts the initial update and the daily updater on the service's pools;
// StopRuleUpdates ends the daily updater (an update in progress is waited for).
void StopRuleUpdates();

}  // namespace zelto::rule
