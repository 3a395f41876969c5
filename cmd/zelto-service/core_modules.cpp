#include "cmd/zelto-service/core_modules.h"

#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/tun/tun_capture.h"
#include "client/service/core/route/default_routes.h"

namespace zelto::cmd {

void RestoreNetwork() {
  (void)route::removeSystemDefaultRoute(network::kVirtualIP, tun::kDeviceName);
}

}  // namespace zelto::cmd
