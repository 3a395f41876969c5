// The tunnel's reports turned into state changes of the VPN manager: authentication refused (401, 402, other
// statuses), an address failed for good (570), every address failed (571) and the multipath connection's
// health (normal: "connected", recovering: "reconnecting", degraded: "error" 570). Each proxy gets its own
// reports object, so reports from a proxy that was replaced are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/service/core/control/vpn_ports.h"

namespace zelto::control {

class VPNManager;

// Reports of the proxy of `generation`; without one, reports that count whichever proxy is in use (for a
// tunnel client that reports through process-wide callbacks). The manager must outlive the returned object.
std::shared_ptr<TunnelEvents> MakeTunnelReports(VPNManager& manager, std::optional<std::uint64_t> generation);

}  // namespace zelto::control
