// A rule set: the ordered rules of one configuration's rule text behind four learned rules that the
// running system fills, answering each query with the target of the first rule that matches.
//
// Lock order: the engine's rule lock, then the set's lock, then a rule's own lock, then the GeoIP lock.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/core/rule/rule.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/core/rule/target.h"

namespace zelto::rule {

class RuleSet {
 public:
  // A set holding the four learned rules only. `config` (may be null) is a registry entry, which lives
  // for the whole process.
  explicit RuleSet(const RuleConfig* config);
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // Number of rules, the learned rules included.
  std::size_t Len() const;
  void AddRule(std::unique_ptr<Rule> rule);

  // The target for an IP address or a domain name: the first matching rule's, else the configuration's
  // fall-back target (PROXY without a configuration).
  rule::Target Match(std::string_view query) const;

  // Learned rules. Names go through DomainRule::AddPattern (refused names are skipped); address texts are
  // stored as given and should be canonical (CanonicalIpText), the form Match looks up.
  void AddDirectDomain(std::span<const std::string> domains);
  void AddDirectIP(std::span<const std::string> ips);
  void AddProxyIP(std::span<const std::string> ips);

  const RuleConfig* Config() const { return config_; }

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
  const RuleConfig* const config_;
  // Owned through rules_.
  DomainRule* direct_domain_rule_;
  IpRule* direct_ip_rule_;
  DomainRule* proxy_domain_rule_;
  IpRule* proxy_ip_rule_;
  mutable std::shared_mutex mu_;
};

}  // namespace zelto::rule
