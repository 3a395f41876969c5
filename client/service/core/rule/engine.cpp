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
#include "client/service/core/rule/text_util.h"
#include "client/service/core/rule/updater.h"
#include "client/service/core/rule/updater_pending.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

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

}  // namespace

RuleEngine::RuleEngine(PendingRuleUpdates& pending, RuleUpdater* updater)
    : pending_(pending), updater_(updater) {}

void RuleEngine::StartUpdates() {
  if (updater_ == nullptr) {
    log::Debug("No service pools: rule updates are not scheduled");
    return;
  }
  updater_->Start();
}

void RuleEngine::EnsureInitialized() {
  std::call_once(init_once_, [this] {
    log::Debug("Starting rule set initialization...");
    (void)ReloadRuleSet();
    if (common::IsReadOnlyMode()) {
      log::Info("[rule] Read-only mode, skipping rule updates");
    } else {
      StartUpdates();
    }
  });
}

Target RuleEngine::Match(std::string_view query) {
  EnsureInitialized();
  std::shared_lock lock(rule_mu_);
  return live_set_->Match(query);
}

void RuleEngine::AddDirectIp(std::span<const std::string> ips) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu_);
  live_set_->AddDirectIP(ips);
}

void RuleEngine::AddDirectIpOf(std::string_view name, std::span<const std::string> ips) {
  EnsureInitialized();
  const std::string host = ToLower(name);
  std::unique_lock lock(rule_mu_);
  live_set_->AddDirectIP(ips);
  if (std::find(direct_domains_.begin(), direct_domains_.end(), host) == direct_domains_.end()) return;
  // A sighting moves the address to the newest end: an address the host's every answer carries is never the
  // one dropped, however many others come and go.
  for (const auto& ip : ips) {
    const auto seen = std::find(direct_host_ips_.begin(), direct_host_ips_.end(), ip);
    if (seen != direct_host_ips_.end()) {
      direct_host_ips_.erase(seen);
    } else if (direct_host_ips_.size() == kMaxDirectHostIps) {
      direct_host_ips_.pop_front();
    }
    direct_host_ips_.push_back(ip);
  }
}

void RuleEngine::AddProxyIp(std::span<const std::string> ips) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu_);
  live_set_->AddProxyIP(ips);
}

void RuleEngine::AddDirectDomain(std::span<const std::string> hosts) {
  EnsureInitialized();
  std::unique_lock lock(rule_mu_);
  for (const auto& host : hosts) {
    const std::string lower = ToLower(host);
    if (std::find(direct_domains_.begin(), direct_domains_.end(), lower) == direct_domains_.end())
      direct_domains_.push_back(lower);
  }
  live_set_->AddDirectDomain(hosts);
}

common::Status RuleEngine::ReloadRuleSet() {
  std::lock_guard reload(reload_mu_);
  const std::string name = config::GetConfig().ProxyRule;
  pending_.Wait(name);

  // Parsed outside the lock: captured flows match on the network thread and must not wait for a parse.
  auto cached = LoadCachedRules(name);
  std::shared_ptr<RuleSet> next;
  if (cached) {
    next = std::move(*cached);
  } else {
    log::Debug("No cached rules for %s, creating default rule set", name);
    next = CreateDefaultRuleSet(name);
  }

  std::shared_ptr<RuleSet> previous;
  {
    std::unique_lock lock(rule_mu_);
    next->AddDirectDomain(direct_domains_);
    next->AddDirectIP(std::vector<std::string>(direct_host_ips_.begin(), direct_host_ips_.end()));
    previous = std::exchange(live_set_, next);
    log::Debug("Reloaded rule set: %s, containing %d rules", name, next->Len());
  }
  // The old set and its learned lists go here, outside the lock.
  return {};
}

std::shared_ptr<const RuleSet> RuleEngine::GetRuleSet() {
  EnsureInitialized();
  std::shared_lock lock(rule_mu_);
  return live_set_;
}

Target Match(std::string_view query) {
  return common::Owned<RuleEngine>::Get().Match(query);
}

void AddDirectIp(std::span<const std::string> ips) {
  common::Owned<RuleEngine>::Get().AddDirectIp(ips);
}

void AddDirectIpOf(std::string_view name, std::span<const std::string> ips) {
  common::Owned<RuleEngine>::Get().AddDirectIpOf(name, ips);
}

void AddProxyIp(std::span<const std::string> ips) {
  common::Owned<RuleEngine>::Get().AddProxyIp(ips);
}

void AddDirectDomain(std::span<const std::string> hosts) {
  common::Owned<RuleEngine>::Get().AddDirectDomain(hosts);
}

common::Status ReloadRuleSet() {
  return common::Owned<RuleEngine>::Get().ReloadRuleSet();
}

}  // namespace zelto::rule
