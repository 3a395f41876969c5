/*
 * Gives each route its upper-case text, and UNKNOWN for any value outside the three handled
 * enumerators. ToGoString returns that same text.
 */
#include "client/service/core/dns/route_target.h"

namespace zelto::dns {

std::string String(RouteTarget target) {
  switch (target) {
    case RouteTarget::DIRECT:
      return "DIRECT";
    case RouteTarget::PROXY:
      return "PROXY";
    case RouteTarget::REJECT:
      return "REJECT";
  }
  return "UNKNOWN";
}

std::string ToGoString(RouteTarget target) {
  return String(target);
}

}  // namespace zelto::dns
