// The active tunnel: the node the VPN connects to, held as a copy in the configuration record
// ("j6"."active_tunnel"), and its rotation through the self-hosted list.
#pragma once

#include <optional>

#include "client/service/common/error.h"
#include "client/service/core/config/simple_tunnel.h"

namespace zelto::config {

// The active tunnel from storage (every call reads it), or none.
std::optional<SimpleTunnel> CurrentTunnel();

// Makes `tunnel` active, or clears the active tunnel when it is null. A tunnel without id gets one from
// GenerateSimpleTunnelID, written into `*tunnel` so the caller sees it. The URL is not validated: any node
// may be active, the provider's included. Stores the record with version 4; a store failure is returned as
// it is.
common::Status SetActiveTunnel(SimpleTunnel* tunnel);

// Moves the active tunnel on to the next self-hosted entry (after the last: the first; none active, or one
// that is not in the list: the first). Does nothing with fewer than two entries. Failures are logged only.
void MoveNextTunnel();

}  // namespace zelto::config
