// What a removal of the adapter's default routes did, for the callers that report each step (the network
// repair, the crash path).
#pragma once

#include "client/service/common/error.h"

namespace zelto::route {

struct RemovalReport {
  bool adapter_found = false;
  common::Status ipv4_route;  // the IPv4 default route deleted; an error also when the adapter was missing
  common::Status ipv6_route;
  common::Status dns_flush;
};

}  // namespace zelto::route
