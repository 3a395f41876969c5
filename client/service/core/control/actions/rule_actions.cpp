/*
 * Serves the get_rule_status and update_rules control actions. RuleStatus combines three sources:
 * the configuration table, the single stored last-update time and each configuration's cache
 * entry. HandleUpdateRules parses its parameters. It then either answers that same status
 * (check_only) or runs one update covering all configurations and reports it per configuration
 * through UpdateResults. The clock and the update function come from RuleActionDeps so tests can
 * replace them.
 */
#include "client/service/core/control/actions/rule_actions.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/service/common/file_cache.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/core/rule/updater.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

using nlohmann::ordered_json;

// A recorded update older than this makes a configuration's update available.
constexpr std::chrono::hours kUpdateAge{24};

// Filled by ParseParams through the Fields table; a value of the wrong JSON type, such as a string
// for check_only, fails the whole parse.
struct UpdateRulesParams {
  std::vector<std::string> rule_types;  // accepted but not consulted: every configuration is updated
  bool check_only = false;
  static constexpr auto Fields() {
    return std::tuple{Field("rule_types", &UpdateRulesParams::rule_types),
                      Field("check_only", &UpdateRulesParams::check_only)};
  }
};

std::string TimeText(const rule::ZonedTime& time) {
  return rule::FormatStoredTime(time);
}

bool ShouldCheckForUpdates(const rule::ZonedTime& last_update, const rule::Clock& clock) {
  // A zero time (nothing recorded) always counts as due; otherwise the age must exceed 24 hours
  // strictly. Example: now 09:00 +08:00 and last update 10:00 +08:00 the day before is 23 hours,
  // so not due; exactly 24 hours is not due either.
  return last_update.zero || clock.Now() - last_update.instant > kUpdateAge;
}

// Bytes of the configuration's compressed cache entry, 0 without one.
std::int64_t GetRuleSize(std::string_view name) {
  auto entry = common::FileCacheGet(rule::RuleCacheKey(name));
  return entry ? static_cast<std::int64_t>(entry->size()) : 0;
}

// The next 06:40 on the local clock; at 06:40 exactly, tomorrow's.
rule::ZonedTime CalculateNextUpdateTime(const rule::Clock& clock) {
  const rule::ZonedTime now = clock.LocalNow();
  const std::chrono::sys_days today(now.LocalDate());
  rule::ZonedTime next = clock.LocalAt(today, rule::kDailyWindowStart);
  // Compared as instants, so at 06:40 exactly today's slot counts as gone. Example: local
  // 2024-12-31 23:59 at -05:00 is past today's 06:40, giving 2025-01-01 06:40 -05:00.
  if (now.instant >= next.instant)
    next = clock.LocalAt(today + std::chrono::days(1), rule::kDailyWindowStart);
  return next;
}

// One update time is stored for all configurations, so every entry shows the same last_updated and
// update_available; only size differs.
ordered_json RuleStatus(const rule::Clock& clock) {
  const rule::ZonedTime last_update = rule::LastRuleUpdate();
  const bool update_available = ShouldCheckForUpdates(last_update, clock);
  ordered_json rules = ordered_json::object();
  for (const auto& [name, config] : rule::RuleConfigs()) {
    rules[name] = ordered_json{{"name", config.Name},
                               {"display_name", config.DisplayName},
                               {"last_updated", TimeText(last_update)},
                               {"update_available", update_available},
                               {"size", GetRuleSize(name)}};
  }
  return ordered_json{{"rules", std::move(rules)},
                      {"last_update", TimeText(last_update)},
                      {"next_update", TimeText(CalculateNextUpdateTime(clock))},
                      {"update_status", "idle"}};
}

// Emits one result per configuration, all sharing the single outcome of the update. On failure
// each carries that error's message and new_size 0. On success new_size is the cache entry's size
// read after the update.
ordered_json UpdateResults(const common::Status& updated, const rule::ZonedTime& timestamp) {
  ordered_json results = ordered_json::array();
  for (const auto& [name, config] : rule::RuleConfigs()) {
    ordered_json result{{"name", name}, {"success", updated.ok()}};
    if (!updated) result["error"] = updated.error().Message();
    result["timestamp"] = TimeText(timestamp);
    result["old_size"] = 0;
    result["new_size"] = updated ? GetRuleSize(name) : 0;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

SResponse HandleGetRuleStatus(const SRequestParams&, const RuleActionDeps& deps) {
  return SuccessResponse("Rule status", RuleStatus(*deps.clock));
}

SResponse HandleUpdateRules(const SRequestParams& params, const RuleActionDeps& deps) {
  auto parsed = ParseParams<UpdateRulesParams>(params);
  if (parsed.error) {
    log::Error("[HandleUpdateRules] Parse failed: %v", *parsed.error);
    return ErrorResponse(400, "Invalid parameters");
  }
  // check_only answers exactly what get_rule_status answers and runs no update.
  if (parsed.value.check_only) return HandleGetRuleStatus(params, deps);

  log::Info("[HandleUpdateRules] Starting rule update");
  const auto started = std::chrono::steady_clock::now();
  // An injected update function wins; when it is empty the real updater runs with the same clock.
  const common::Status updated = deps.update_rules ? deps.update_rules() : rule::UpdateRules(*deps.clock);
  const auto took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);

  const ordered_json response{{"updated_rules", UpdateResults(updated, deps.clock->LocalNow())},
                              {"total_time", took.count()},
                              {"success", updated.ok()},
                              {"check_only", false}};
  // A failure still goes out through SuccessResponse; callers must read success in the data, not
  // the response code.
  if (!updated) {
    log::Error("[HandleUpdateRules] Rule update failed: %v", updated.error());
    return SuccessResponse("Rule update failed", response);
  }
  log::Info("[HandleUpdateRules] Rule update complete, took %v", took);
  return SuccessResponse("Rules updated", response);
}

void RegisterRuleActions() {
  // These lambdas pass no deps, so the live actions use the system clock and rule::UpdateRules.
  RegisterAction("get_rule_status", [](const SRequestParams& params) { return HandleGetRuleStatus(params); });
  RegisterAction(
      "update_rules", [](const SRequestParams& params) { return HandleUpdateRules(params); },
      ActionPace::Slow);
}

}  // namespace zelto::control
