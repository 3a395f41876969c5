// The routing rules of the process: one live rule set, built on first use for the configuration that
// "proxy_rule" names, answering every new flow and every DNS question, and learning addresses from DNS
// answers and the cloud API's host.
//
// Every operation of the engine initializes once first. Match holds the rule lock for reading; the
// learned-list additions and the swap of a reload hold it for writing.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/rule/rule_set.h"
#include "client/service/core/rule/target.h"

namespace zelto::rule {

class PendingRuleUpdates;
class RuleUpdater;

// How many of the direct hosts' addresses the engine keeps across reloads.
inline constexpr std::size_t kMaxDirectHostIps = 64;

class RuleEngine {
 public:
  // Reloads wait for the `pending` updates of their configuration. The first use starts `updater`'s
  // updates; null where none run (a test without the service).
  RuleEngine(PendingRuleUpdates& pending, RuleUpdater* updater);
  RuleEngine(const RuleEngine&) = delete;
  RuleEngine& operator=(const RuleEngine&) = delete;

  // Builds the live set and, unless the storage is read-only, starts the rule updates; once, callers
  // arriving meanwhile wait.
  void EnsureInitialized();

  // The target for an IP address or a domain name (a question name without its trailing dot).
  Target Match(std::string_view query);

  // Canonical address texts (CanonicalIpText) of a DNS answer: for a name routed directly, or otherwise.
  void AddDirectIp(std::span<const std::string> ips);
  void AddProxyIp(std::span<const std::string> ips);
  // As AddDirectIp, for the addresses a DNS answer gave `name` (a question name without its trailing dot).
  // Those of a host AddDirectDomain named are kept across every reload (the kMaxDirectHostIps most recently
  // seen): a connection to the host by address, or by a name the DNS cache answers, stays outside the tunnel.
  void AddDirectIpOf(std::string_view name, std::span<const std::string> ips);
  // Host names that never enter the tunnel (the cloud API's host); kept across every reload.
  void AddDirectDomain(std::span<const std::string> hosts);

  // Rebuilds the live set from the rule cache entry of the configured "proxy_rule", or the default set
  // when there is none; the learned addresses start empty, the direct hosts carry over. Reloads run one at
  // a time. The direct hosts' addresses stay. Always succeeds.
  common::Status ReloadRuleSet();

  // The live set (initializing first).
  std::shared_ptr<const RuleSet> GetRuleSet();

 private:
  void StartUpdates();

  PendingRuleUpdates& pending_;
  RuleUpdater* const updater_;
  std::once_flag init_once_;
  // One reload at a time, from reading the configuration to making its set live; never the rule lock, so
  // matching goes on while a reload waits for a pending update.
  std::mutex reload_mu_;
  // The rule lock: guards live_set_ and orders learned-list additions against matching.
  std::shared_mutex rule_mu_;
  std::shared_ptr<RuleSet> live_set_;
  // Hosts that must never enter the tunnel (the cloud API's entry): learned once, handed to every set a
  // reload builds. Under rule_mu_.
  std::vector<std::string> direct_domains_;
  // The addresses DNS answers gave the direct hosts, least recently seen first, handed to every set a reload
  // builds.
  // Under rule_mu_.
  std::deque<std::string> direct_host_ips_;
};

// The service's engine: each of these is the engine's operation of that name.
Target Match(std::string_view query);
void AddDirectIp(std::span<const std::string> ips);
void AddDirectIpOf(std::string_view name, std::span<const std::string> ips);
void AddProxyIp(std::span<const std::string> ips);
void AddDirectDomain(std::span<const std::string> hosts);
common::Status ReloadRuleSet();

// ---- Provided by the rule cache (rule_cache.cpp) ----

// The set built from the cache entry "rule_cache_" + name with the registered configuration of that
// name; errors "规则缓存不存在: %s, %v" and "解压规则失败: %v". Does not wait for pending updates (the
// caller has done that) because it runs under the rule lock.
common::Result<std::unique_ptr<RuleSet>> LoadCachedRules(std::string_view name);

}  // namespace zelto::rule
