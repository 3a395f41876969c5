#include "client/service/core/rule/engine.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/core/config/config.h"
#include "client/service/core/rule/rule_text.h"
#include "client/service/core/rule/updater.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

std::once_flag init_once;
// One reload at a time, from reading the configuration to making its set live; never the rule lock, so
// matching goes on while a reload waits for a pending update.
std::mutex reload_mu;
// The rule lock: guards live_set and orders learned-list additions against matching.
std::shared_mutex rule_mu;
std::shared_ptr<RuleSet> live_set;
// Hosts that must never enter the tunnel (the cloud API's entry): learned once, handed to every set a
// reload builds. Under rule_mu.
std::vector<std::string> direct_domains;

constexpr std::array<std::string_view, 5> kDefaultDirectPrefixes = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};

// The set used when a configuration has no cache entry: the four learned rules and one DIRECT IP-CIDR rule
// with the private IPv4 ranges; a name that is not registered takes the configuration "global".
std::unique_ptr<RuleSet> CreateDefaultRuleSet(std::string_view name) {
  const RuleConfig* config = FindRuleConfig(name);
  const bool registered = config != nullptr;
  if (!registered) config = FindRuleConfig("global");

  auto set = NewRuleSet(std::string_view(), config);
  auto private_ranges = std::make_unique<IPCIDRRule>(Target::Direct);
  for (const auto prefix : kDefaultDirectPrefixes) (void)private_ranges->AddPattern(prefix);
  set->AddRule(std::move(private_ranges));

  if (!registered) {
    log::Debug("Unknown rule type %s, using global mode", name);
  } else if (name != "global") {
    log::Debug("Creating minimal default rule set for %s, waiting for cache update", name);
  }
  return set;
}

// The service's updater starts its updates; a test of another module runs without one.
void StartRuleUpdates() {
  RuleUpdater* const updater = common::Owned<RuleUpdater>::Find();
  if (updater == nullptr) {
    log::Debug("No service pools: rule updates are not scheduled");
    return;
  }
  updater->Start();
}

}  // namespace

void EnsureInitialized() {
  std::call_once(init_once, [] {
    log::Debug("Starting rule set initialization...");
    (void)ReloadRuleSet();
    if (common::IsReadOnlyMode()) {
      log::Info("[rule] Read-only mode, skipping rule updates");
    } else {
      StartRuleUpdates();
    }
  });
}

Target Match(std::string_view query) {
  EnsureInitialized();
  std::shared_lock lock(rule_mu);
  return live_set->Match(query);
}

void AddDirectIp(std::span<const std::string> ips) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu);
  live_set->AddDirectIP(ips);
}

void AddProxyIp(std::span<const std::string> ips) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu);
  live_set->AddProxyIP(ips);
}

void AddDirectDomain(std::span<const std::string> hosts) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu);
  for (const auto& host : hosts) {
    if (std::find(direct_domains.begin(), direct_domains.end(), host) == direct_domains.end())
      direct_domains.push_back(host);
  }
  live_set->AddDirectDomain(hosts);
}

common::Status ReloadRuleSet() {
  std::lock_guard reload(reload_mu);
  const std::string name = config::GetConfig().ProxyRule;
  WaitForPendingRuleUpdate(name);

  std::shared_ptr<RuleSet> previous;
  {
    std::unique_lock lock(rule_mu);
    auto cached = LoadCachedRules(name);
    std::shared_ptr<RuleSet> next;
    if (cached) {
      next = std::move(*cached);
    } else {
      log::Debug("No cached rules for %s, creating default rule set", name);
      next = CreateDefaultRuleSet(name);
    }
    next->AddDirectDomain(direct_domains);
    previous = std::exchange(live_set, next);
    log::Debug("Reloaded rule set: %s, containing %d rules", name, next->Len());
  }
  // The old set and its learned lists go here, outside the lock.
  return {};
}

std::shared_ptr<const RuleSet> GetRuleSet() {
  EnsureInitialized();
  std::shared_lock lock(rule_mu);
  return live_set;
}

}  // namespace zelto::rule
