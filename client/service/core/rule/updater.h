// Rule updates: rebuilding the rule cache entry of every configuration (converting the embedded Clash YAML
// of the splitting ones), once at start-up, once a day between 06:40 and 06:49 local time, and on request.
// An update never touches the live rule set; its entries take effect at the next reload.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/rule/providers_download.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/core/rule/updater_clock.h"
#include "client/service/core/rule/updater_pending.h"

namespace zelto::rule {

// Storage keys holding the time of the last update that stored at least one configuration.
inline constexpr std::string_view kLastUpdateKey = "rule_last_update";
inline constexpr std::string_view kLastDailyUpdateKey = "rule_last_daily_update";

// The daily updater's tick, and the local window (06:40:00 to 06:49:59) in which a tick updates.
inline constexpr std::chrono::seconds kDailyUpdateTick{600};
inline constexpr std::chrono::minutes kDailyWindowStart = std::chrono::hours(6) + std::chrono::minutes(40);
inline constexpr std::chrono::minutes kDailyWindowLength{10};

// The rule updates of the service: the initial update, the daily updater and updates on request, on the
// threads of the rule downloads.
class RuleUpdater {
 public:
  // The daily updater ticks on `network` and runs on `blocking`, as does the initial update; an update
  // registers the configurations it rebuilds with `pending`.
  RuleUpdater(boost::asio::any_io_executor network, common::BlockingPool& blocking, RuleDownloads& downloads,
              PendingRuleUpdates& pending);
  ~RuleUpdater();  // Stop
  RuleUpdater(const RuleUpdater&) = delete;
  RuleUpdater& operator=(const RuleUpdater&) = delete;

  // Posts the initial update and starts the daily updater; once.
  void Start();
  // Ends the daily updater and waits for the update in progress (the service's stop ends its downloads).
  void Stop();

  // Rebuilds every configuration's entry at once; one update runs at a time, a second caller waits and
  // then runs its own. A failed conversion keeps the configuration's entry (or stores the global text when
  // it has none) and is not a failure. Fails with "所有规则更新失败" only when no configuration could be
  // stored; otherwise records `clock`'s present under both storage keys.
  common::Status UpdateRules(const Clock& clock);

  // Rebuilds and stores one configuration's entry: "存储规则失败 %s: %v" when it cannot be stored.
  common::Status UpdateSingleRule(const RuleConfig& config);

 private:
  RuleDownloads& downloads_;
  PendingRuleUpdates& pending_;
  std::mutex update_lock_;
  common::PeriodicJob daily_updates_;
  common::SerialJobs initial_update_;
};

// UpdateRules of the service's updater (the update_rules action).
common::Status UpdateRules(const Clock& clock);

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

}  // namespace zelto::rule
