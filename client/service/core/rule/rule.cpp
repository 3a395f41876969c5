#include "client/service/core/rule/rule.h"

#include <mutex>

#include "client/service/common/format.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/rule/text_util.h"

namespace zelto::rule {

common::Status DomainRule::AddPattern(std::string_view pattern) {
  const std::string domain = ToLower(TrimSpace(pattern));
  if (domain.empty()) return common::Error("empty domain pattern");
  const bool is_suffix = domain.front() == '.';
  // A lone "." would become the empty suffix, which every name ending in a dot matches.
  if (domain.find('.') == std::string::npos || (is_suffix && domain.size() == 1)) {
    return common::Errorf("invalid domain pattern: %s", domain);
  }
  std::unique_lock lock(mu_);
  if (is_suffix) {
    suffixes_.insert(domain.substr(1));
  } else {
    exacts_.insert(domain);
  }
  return {};
}

bool DomainRule::Match(const std::optional<IpAddress>& address, std::string_view name) const {
  if (address || name.empty()) return false;
  const std::string lower = ToLower(name);
  std::shared_lock lock(mu_);
  if (exacts_.contains(lower)) return true;
  // The name itself and every parent name after a dot: the same answer as testing each suffix s for
  // "name == s or name ends with '.' + s".
  std::string_view candidate = lower;
  while (true) {
    if (suffixes_.contains(candidate)) return true;
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) return false;
    candidate.remove_prefix(dot + 1);
  }
}

void IpRule::AddIP(std::string_view ip) {
  std::unique_lock lock(ips_mu_);
  ips_.emplace(ip);
}

bool IpRule::Match(const std::optional<IpAddress>& address, std::string_view) const {
  if (!address) return false;
  const std::string text = address->CanonicalText();
  std::shared_lock lock(ips_mu_);
  return ips_.contains(text);
}

common::Status IPCIDRRule::AddPattern(std::string_view pattern) {
  auto prefix = ParseIpPrefix(pattern);
  if (!prefix) return prefix.error();
  std::unique_lock lock(mu_);
  ranger_.Insert(*prefix);
  return {};
}

bool IPCIDRRule::Match(const std::optional<IpAddress>& address, std::string_view) const {
  if (!address) return false;
  std::shared_lock lock(mu_);
  return ranger_.Contains(*address);
}

common::Status GeoIPRule::AddPattern(std::string_view pattern) {
  if (pattern.size() != 2) return common::Errorf("无效的国家代码: %s", pattern);
  countries_.emplace(pattern);
  return {};
}

bool GeoIPRule::Match(const std::optional<IpAddress>& address, std::string_view) const {
  if (!address) return false;
  const std::string country = geoip::Country(address->CanonicalText());
  return !country.empty() && countries_.contains(country);
}

}  // namespace zelto::rule
