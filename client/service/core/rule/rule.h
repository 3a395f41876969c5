// The rule kinds of a rule set. Each answers one query, given either as an address or as a lower-cased
// name, and names the target that applies when it matches.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/service/common/error.h"
#include "client/service/core/rule/cidr_index.h"
#include "client/service/core/rule/ip_address.h"
#include "client/service/core/rule/target.h"

namespace zelto::rule {

// Every rule routes its matches to one target, fixed when the rule is made.
class Rule {
 public:
  virtual ~Rule() = default;
  // `address` is set when the query is an address, and `name` is then empty; otherwise `name` holds the
  // query.
  virtual bool Match(const std::optional<IpAddress>& address, std::string_view name) const = 0;
  rule::Target Target() const { return target_; }

 protected:
  explicit Rule(rule::Target target) : target_(target) {}

 private:
  const rule::Target target_;
};

// Heterogeneous look-up by string_view in the sets below.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Exact names and domain suffixes; matches names only.
class DomainRule final : public Rule {
 public:
  explicit DomainRule(rule::Target target) : Rule(target) {}
  // "example.com" is an exact name, ".example.com" covers example.com and every name below it. Errors:
  // "empty domain pattern", "invalid domain pattern: %s".
  common::Status AddPattern(std::string_view pattern);
  bool Match(const std::optional<IpAddress>& address, std::string_view name) const override;

 private:
  StringSet suffixes_;  // without their leading dot
  StringSet exacts_;
  mutable std::shared_mutex mu_;
};

// Address texts, stored as given; matches an address whose canonical text is in the set.
class IpRule final : public Rule {
 public:
  explicit IpRule(rule::Target target) : Rule(target) {}
  // Safe while other threads match: the set carries its own lock.
  void AddIP(std::string_view ip);
  bool Match(const std::optional<IpAddress>& address, std::string_view name) const override;

 private:
  StringSet ips_;
  mutable std::shared_mutex ips_mu_;
};

// IP prefixes; matches addresses inside any of them.
class IPCIDRRule final : public Rule {
 public:
  explicit IPCIDRRule(rule::Target target) : Rule(target) {}
  // "10.0.0.1/8" is stored as "10.0.0.0/8". Error: the prefix's parse error.
  common::Status AddPattern(std::string_view pattern);
  bool Match(const std::optional<IpAddress>& address, std::string_view name) const override;

 private:
  CidrIndex ranger_;
  mutable std::shared_mutex mu_;
};

// Two-byte country codes as the GeoIP database writes them; matches addresses whose country is one of
// them. Filled only while its set is built, read-only afterwards.
class GeoIPRule final : public Rule {
 public:
  explicit GeoIPRule(rule::Target target) : Rule(target) {}
  // Error: "无效的国家代码: %s" for a text that is not exactly two bytes.
  common::Status AddPattern(std::string_view pattern);
  bool Match(const std::optional<IpAddress>& address, std::string_view name) const override;

 private:
  std::set<std::string, std::less<>> countries_;
};

}  // namespace zelto::rule
