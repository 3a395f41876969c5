// Which physical interface carries the IPv4 default traffic: among the default routes (0.0.0.0/0), not the
// service's own (next hop 198.18.0.1), the one with the lowest interface metric plus route metric; the
// first in table order among equals. On Linux the interface metric reads 0, so this is the kernel's own
// choice (the lowest route priority). VPN devices are not filtered here.
#pragma once

#include <optional>

#include "client/service/core/gateway/interface.h"
#include "client/service/core/gateway/network_system.h"

namespace zelto::gateway {

// Reads the system on each call; none when there is no default route or the system cannot be read.
std::optional<Interface> GetPrimaryInterface(NetworkSystem& system);

}  // namespace zelto::gateway
