// The tunnel's reports turned into state changes of the VPN manager: authentication refused (401, 402, other
// statuses), an address failed for good (570), every address failed (571) and the multipath connection's
// health (normal: "connected", recovering: "reconnecting", degraded: "error" 570). Each proxy gets its own
// reports object carrying the generation of the connection it belongs to: the manager drops the reports of
// a proxy that is no longer the current one (replaced, or of an earlier connection).
#pragma once

#include <cstdint>
#include <memory>

#include "client/service/core/control/vpn/vpn_ports.h"

namespace zelto::control {

class VPNManager;

// Reports of the proxy of `generation`. The manager must outlive the returned object.
std::shared_ptr<TunnelEvents> MakeTunnelReports(VPNManager& manager, std::uint64_t generation);

}  // namespace zelto::control
