#include "client/service/core/rule/rule_set.h"

#include <mutex>

#include "client/service/core/rule/text_util.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

template <class Kind>
Kind* Append(std::vector<std::unique_ptr<Rule>>& rules, Target target) {
  auto rule = std::make_unique<Kind>(target);
  Kind* raw = rule.get();
  rules.push_back(std::move(rule));
  return raw;
}

}  // namespace

RuleSet::RuleSet(const RuleConfig* config) : config_(config) {
  // The learned rules come first, in this order, so they decide before any section of the text.
  direct_ip_rule_ = Append<IpRule>(rules_, Target::Direct);
  direct_domain_rule_ = Append<DomainRule>(rules_, Target::Direct);
  proxy_ip_rule_ = Append<IpRule>(rules_, Target::Proxy);
  proxy_domain_rule_ = Append<DomainRule>(rules_, Target::Proxy);
}

std::size_t RuleSet::Len() const {
  std::shared_lock lock(mu_);
  return rules_.size();
}

void RuleSet::AddRule(std::unique_ptr<Rule> rule) {
  std::unique_lock lock(mu_);
  rules_.push_back(std::move(rule));
}

Target RuleSet::Match(std::string_view query) const {
  const Target fallback = config_ != nullptr ? config_->FallbackTarget : Target::Proxy;
  const std::string_view display_name =
      config_ != nullptr ? std::string_view(config_->DisplayName) : "unknown";
  if (query.empty()) {
    log::Trace("[rule] (empty) -> %s (%s)", fallback, display_name);
    return fallback;
  }
  const std::string lower = ToLower(query);
  const std::optional<IpAddress> address = ParseIpAddress(lower);
  const std::string_view name = address ? std::string_view() : std::string_view(lower);
  Target target = fallback;
  {
    std::shared_lock lock(mu_);
    for (const auto& rule : rules_) {
      if (rule->Match(address, name)) {
        target = rule->Target();
        break;
      }
    }
  }
  log::Trace("[rule] %s -> %s (%s)", lower, target, display_name);
  return target;
}

void RuleSet::AddDirectDomain(std::span<const std::string> domains) {
  std::unique_lock lock(mu_);
  for (const auto& domain : domains) (void)direct_domain_rule_->AddPattern(domain);
}

void RuleSet::AddDirectIP(std::span<const std::string> ips) {
  std::unique_lock lock(mu_);
  for (const auto& ip : ips) direct_ip_rule_->AddIP(ip);
}

void RuleSet::AddProxyIP(std::span<const std::string> ips) {
  std::unique_lock lock(mu_);
  for (const auto& ip : ips) proxy_ip_rule_->AddIP(ip);
}

}  // namespace zelto::rule
