// The VPN manager on the real layers below it: J6 tunnels on the service's network pool, their reports
// routed to the newest open proxy and handed to the blocking pool, the registered network provider, the
// machine's network-change watcher and the interface-bound dialer.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/vpn/vpn_manager.h"

namespace zelto::control {

// Both pools outlive the manager.
VPNManagerDeps RealVPNManagerDeps(boost::asio::any_io_executor network, common::BlockingPool& blocking);

}  // namespace zelto::control
