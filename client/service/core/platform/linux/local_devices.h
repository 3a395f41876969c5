// The devices a TCP connection between two ends of this machine may be bound to, from the routing table
// (route netlink). The kernel finds a socket bound to a device only when asked with that device, so a
// look-up of such a socket names the devices to ask. Plain addresses and no event loop, like socket_diag.h.
#pragma once

#include <cstdint>
#include <functional>

#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::platform::linux_backend {

// The loopback device's index, the same in every network namespace.
inline constexpr unsigned kLoopbackDevice = 1;

// What the routing table holds for one address: the route the kernel would take to it, or with
// `RTM_F_FIB_MATCH` the table's own entry (for an address of ours: the device that holds it).
struct RouteAnswer {
  DiagLookup outcome = DiagLookup::kFailed;  // kNone: no route to the address
  std::uint8_t type = 0;                     // RTN_LOCAL, RTN_UNICAST, ...
  unsigned device = 0;                       // the entry's device, 0 when it names none
};

RouteAnswer LookUpRoute(const TcpEnd& address, unsigned flags);

// Asks `look_up` for each device a socket of a connection to `destination` (an address of ours) made on this
// machine can be bound to, until one answers other than kNone. Only two devices can carry such a connection:
// lo, whatever leaves it comes back in; and the device that holds the address, whose local route takes the
// packets to lo. A socket bound to any other device sends them out of the machine. So at most two look-ups
// and one route request, however many devices the machine has.
DiagLookup LookUpOnLocalDevices(const TcpEnd& destination,
                                const std::function<DiagLookup(unsigned)>& look_up);

}  // namespace zelto::platform::linux_backend
