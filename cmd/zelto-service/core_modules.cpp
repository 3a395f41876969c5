/*
 * Restores the network using the virtual IP and adapter name that the capture code uses, and
 * passes the route module's report back to the caller.
 */
#include "cmd/zelto-service/core_modules.h"

#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "client/service/core/route/default_routes.h"

namespace zelto::cmd {

route::RemovalReport RestoreNetwork() {
  return route::RemoveSystemDefaultRouteAndReport(network::kVirtualIP, tun::kDeviceName);
}

}  // namespace zelto::cmd
