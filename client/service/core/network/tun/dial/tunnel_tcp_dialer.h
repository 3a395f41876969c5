// Tunnel paths dial through the interface-bound dialer, so they leave by the physical interface while the
// split default routes point into the adapter (a tunnel carried inside itself would never connect).
#pragma once

#include <memory>

#include "client/service/core/j6/tcp_dialer.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::tun {

// A J6 TCP dialer over `dialer`, which must outlive it.
std::shared_ptr<j6::TCPDialer> NewTunnelTCPDialer(const BoundDialer& dialer);

}  // namespace zelto::tun
