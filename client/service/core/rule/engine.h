// The routing rules of the process: one live rule set, built on first use for the configuration that
// "proxy_rule" names, answering every new flow and every DNS question, and learning addresses from DNS
// answers and the cloud API's host.
//
// Every operation initializes once first. Match holds the rule lock for reading; the learned-list
// additions and the swap of a reload hold it for writing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/rule/rule_set.h"
#include "client/service/core/rule/target.h"

namespace zelto::rule {

// Builds the live set and, unless the storage is read-only, starts the rule updates; once per process,
// callers arriving meanwhile wait.
void EnsureInitialized();

// The target for an IP address or a domain name (a question name without its trailing dot).
Target Match(std::string_view query);

// Canonical address texts (CanonicalIpText) of a DNS answer: for a name routed directly, or otherwise.
void AddDirectIp(std::span<const std::string> ips);
void AddProxyIp(std::span<const std::string> ips);
// Host names that never enter the tunnel (the cloud API's host); kept across every reload.
void AddDirectDomain(std::span<const std::string> hosts);

// Rebuilds the live set from the rule cache entry of the configured "proxy_rule", or the default set
// when there is none; the learned addresses start empty, the direct hosts carry over. Reloads run one at
// a time. Always succeeds.
common::Status ReloadRuleSet();

// The live set (initializing first).
std::shared_ptr<const RuleSet> GetRuleSet();

// ---- Provided by the rule cache and updates (rule_cache.cpp, updater.cpp) ----

// Waits while an update of configuration `name` is pending, until it has stored its result. Called
// without any rule lock held.
void WaitForPendingRuleUpdate(std::string_view name);

// The set built from the cache entry "rule_cache_" + name with the registered configuration of that
// name; errors "规则缓存不存在: %s, %v" and "解压规则失败: %v". Does not wait for pending updates (the
// caller has done that) because it runs under the rule lock.
common::Result<std::unique_ptr<RuleSet>> LoadCachedRules(std::string_view name);

}  // namespace zelto::rule
