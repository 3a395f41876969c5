/*
 * Exposes the service's single VPNManager, fetched through common::Owned, to callers holding no
 * reference to it.
 */
#include "client/service/common/owned.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/log/log.h"

namespace zelto::control {

VPNManager& GetVPNManager() {
  log::Trace("[VPNManager] Returning VPNManager instance");
  return common::Owned<VPNManager>::Get();
}

}  // namespace zelto::control
