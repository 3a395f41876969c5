// The Host test of the service's loopback HTTP endpoints. A page of another site that reaches 127.0.0.1
// through a DNS name rebound to it still sends that name as its Host, so requesting an exact loopback Host
// keeps such pages away.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelto::common {

// The Host header names this machine's loopback interface on `port`: 127.0.0.1, localhost or [::1] (letter
// case ignored), followed by ":" and the port.
bool IsLoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace zelto::common
