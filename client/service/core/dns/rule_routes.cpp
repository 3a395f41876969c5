/*
 * Adapts the live rule set to the RouteTable interface. Each method forwards to the rule engine's
 * matching free function, and RuleSetRoutes returns a new adapter that holds no state of its own.
 */
#include "client/service/core/dns/rule_routes.h"

#include "client/service/core/rule/engine.h"

namespace zelto::dns {
namespace {

class RuleSetRouteTable final : public RouteTable {
 public:
  RouteTarget Match(std::string_view name) override { return rule::Match(name); }
  void AddDirectIp(std::string_view name, std::span<const std::string> ips) override {
    rule::AddDirectIpOf(name, ips);
  }
  void AddProxyIp(std::span<const std::string> ips) override { rule::AddProxyIp(ips); }
};

}  // namespace

std::shared_ptr<RouteTable> RuleSetRoutes() {
  return std::make_shared<RuleSetRouteTable>();
}

}  // namespace zelto::dns
