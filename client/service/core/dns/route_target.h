// The route a name takes, and what the DNS manager needs of the rule set: the route of a name, and the
// learning of the addresses a name resolved to, so that later flows to them are routed like the name.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/service/core/rule/target.h"

namespace zelto::dns {

// A name takes the rule set's decision as its route.
using RouteTarget = rule::Target;

// "DIRECT", "PROXY", "REJECT", or "UNKNOWN" for any other value.
inline std::string String(RouteTarget target) {
  return std::string(rule::TargetText(target));
}

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The route of a question name (without its trailing dot), as written by the client.
  virtual RouteTarget Match(std::string_view name) = 0;
  // Address texts of a DNS answer for `name` (without its trailing dot), routed directly or otherwise.
  virtual void AddDirectIp(std::string_view name, std::span<const std::string> ips) = 0;
  virtual void AddProxyIp(std::span<const std::string> ips) = 0;
};

}  // namespace zelto::dns
