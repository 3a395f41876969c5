// The VPN manager on the real layers below it: J6 tunnels on the process's tunnel event loop, their reports
// routed to the newest open proxy, the registered network provider, the machine's network-change watcher and
// the interface-bound dialer.
#pragma once

#include "client/service/core/control/vpn_manager.h"

namespace zelto::control {

VPNManagerDeps RealVPNManagerDeps();

}  // namespace zelto::control
