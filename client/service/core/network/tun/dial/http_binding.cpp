/*
 * Forwards each HTTP client socket and its target to the default interface-bound dialer's Control.
 */
#include "client/service/core/network/tun/dial/http_binding.h"

#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::tun {

common::http::SocketSetup PhysicalInterfaceSocketSetup() {
  return [](int fd, const boost::asio::ip::address& target) { return DefaultDialer().Control(fd, target); };
}

}  // namespace zelto::tun
