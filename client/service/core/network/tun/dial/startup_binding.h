// The interface-bound dialer's binding at process start: routing mark 30 and the primary interface of
// that moment, VPN and tunnel devices included. With no primary interface the dialer stays unbound and
// sockets follow the routing table until the first network-change callback binds them.
#pragma once

#include <optional>

#include "client/service/core/gateway/interface.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::tun {

void BindAtStartup(BoundDialer& dialer, const std::optional<gateway::Interface>& primary);

// BindAtStartup on the process-wide dialer with the machine's primary interface; once, at start-up.
void BindDefaultDialerAtStartup();

}  // namespace zelto::tun
