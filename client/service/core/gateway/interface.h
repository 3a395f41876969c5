// The primary interface: the physical interface that carries the machine's IPv4 default traffic.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelto::gateway {

struct Interface {
  int Index = 0;        // interface index of the chosen default route
  std::string IP;       // the adapter's first IPv4 address; empty when the adapter is not listed or has none
  std::string Name;     // the adapter's friendly name; empty when the adapter is not listed
  std::string Gateway;  // next hop of the chosen default route
  // The adapter's settled global IPv6 addresses (platform::NetworkAdapter::IPv6Address); empty when the
  // adapter is not listed or has none.
  std::vector<std::string> IPv6;
};

// The record with its field names, as log lines print it: "&{Index:2 IP:... Name:... Gateway:...}", or
// "<nil>" for none. The IPv6 addresses are not part of it.
std::string ToGoString(const std::optional<Interface>& primary);

// True for a name that belongs to a VPN or tunnel device ("wintun", "utun", "tun", "tap", "wg", "zt",
// any case).
bool isOurVPNDevice(std::string_view name);

}  // namespace zelto::gateway
