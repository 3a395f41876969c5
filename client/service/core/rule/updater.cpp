#include "client/service/core/rule/updater.h"

#include <mutex>
#include <optional>
#include <vector>

#include "client/service/common/file_cache.h"
#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/storage.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/rule/clash_convert.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

bool HasUsableEntry(std::string_view name) {
  auto entry = common::FileCacheGet(RuleCacheKey(name));
  return entry && GzipReader::Open(std::move(*entry)).ok();
}

// The rule text to store for `config`, or nothing when its current entry stays.
std::optional<std::string> RuleTextFor(const RuleConfig& config, RuleDownloads& downloads) {
  if (config.YamlData.empty()) return std::string(GlobalRuleText());
  auto converted = ConvertClashRules(config.YamlData, downloads);
  if (converted) return std::move(*converted);
  // A list that could not be fetched must not replace working rules with the global text: for a
  // configuration that falls back to DIRECT that would route everything outside the tunnel.
  if (HasUsableEntry(config.Name)) {
    log::Warn("Failed to convert Clash rules %s: %v, keeping cached rules", config.Name, converted.error());
    return std::nullopt;
  }
  log::Warn("Failed to convert Clash rules %s: %v, using global rules", config.Name, converted.error());
  return std::string(GlobalRuleText());
}

common::Result<ZonedTime> ReadStoredTime(std::string_view key) {
  auto text = common::DataGet<std::string>(key);
  if (!text) return text.error();
  return ParseStoredTime(*text);
}

void RecordUpdateTime(const ZonedTime& now) {
  const std::string text = FormatStoredTime(now);
  // The update itself succeeded; a time that cannot be stored only makes the next check update again.
  (void)common::DataSet(kLastUpdateKey, text);
  (void)common::DataSet(kLastDailyUpdateKey, text);
}

}  // namespace

RuleUpdater::RuleUpdater(boost::asio::any_io_executor network, common::BlockingPool& blocking,
                         RuleDownloads& downloads, PendingRuleUpdates& pending)
    : downloads_(downloads),
      pending_(pending),
      daily_updates_(std::move(network), blocking,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kDailyUpdateTick),
                     [this] { RunDailyCheck(SystemClock(), [this] { return UpdateRules(SystemClock()); }); }),
      initial_update_(blocking) {}

RuleUpdater::~RuleUpdater() {
  Stop();
}

void RuleUpdater::Start() {
  // The daily check waits for the initial update (one update at a time), then runs every tick.
  initial_update_.Post([this] {
    log::Debug("Starting initial rule update...");
    if (auto updated = UpdateRules(SystemClock()); !updated)
      log::Warn("Initial rule update failed: %v", updated.error());
  });
  daily_updates_.Start();
}

void RuleUpdater::Stop() {
  daily_updates_.Stop();
  initial_update_.Wait();
}

common::Status RuleUpdater::UpdateSingleRule(const RuleConfig& config) {
  log::Trace("Updating rule: %s", config.DisplayName);
  if (const std::optional<std::string> text = RuleTextFor(config, downloads_)) {
    if (auto stored = StoreCompressedRule(config.Name, *text); !stored) {
      return common::Errorf("存储规则失败 %s: %v", config.Name, stored.error());
    }
  }
  log::Trace("Rule %s updated successfully", config.DisplayName);
  return {};
}

common::Status RuleUpdater::UpdateRules(const Clock& clock) {
  std::lock_guard lock(update_lock_);
  log::Debug("Starting to update all rules...");

  const auto& configs = RuleConfigs();
  std::vector<std::string> pending;
  for (const auto& [name, config] : configs) {
    if (name != "global") pending.push_back(name);
  }
  pending_.Register(pending);

  std::vector<const RuleConfig*> each;
  for (const auto& [name, config] : configs) each.push_back(&config);
  std::vector<common::Status> results(each.size());
  common::RunEach(downloads_.pool(), each.size(), [&](std::size_t i) {
    results[i] = UpdateSingleRule(*each[i]);
    pending_.Complete(each[i]->Name);
  });

  std::size_t failed = 0;
  for (const auto& result : results) failed += result.ok() ? 0 : 1;
  if (failed == configs.size()) return common::Error("所有规则更新失败");
  RecordUpdateTime(clock.LocalNow());
  log::Debug("Rule update completed, success: %d, failed: %d", configs.size() - failed, failed);
  return {};
}

common::Status UpdateRules(const Clock& clock) {
  return common::Owned<RuleUpdater>::Get().UpdateRules(clock);
}

ZonedTime LastRuleUpdate() {
  auto stored = ReadStoredTime(kLastUpdateKey);
  return stored ? *stored : ZonedTime{};
}

bool ShouldDailyUpdate(const Clock& clock) {
  auto stored = ReadStoredTime(kLastDailyUpdateKey);
  if (!stored) return true;
  return clock.LocalNow().LocalDate() != stored->LocalDate();
}

void RunDailyCheck(const Clock& clock, const std::function<common::Status()>& update) {
  const auto time_of_day = clock.LocalNow().LocalTimeOfDay();
  const bool in_window =
      time_of_day >= kDailyWindowStart && time_of_day < kDailyWindowStart + kDailyWindowLength;
  if (!in_window || !ShouldDailyUpdate(clock)) return;
  log::Debug("Triggering daily rule update...");
  if (auto updated = update(); !updated) log::Warn("Daily rule update failed: %v", updated.error());
}

void RunDailyUpdates(const Clock& clock, const std::function<bool()>& wait_for_tick,
                     const std::function<common::Status()>& update) {
  while (wait_for_tick()) RunDailyCheck(clock, update);
}

}  // namespace zelto::rule
