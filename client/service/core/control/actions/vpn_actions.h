// The control actions that connect, disconnect and reconnect the VPN (answered at once; the work runs
// after, one command at a time in arrival order on the service's VPNCommandQueue) and the status the user
// interface polls.
#pragma once

namespace zelto::control {

// Adds start, stop, reconnect and status to the action table.
void RegisterVPNActions();

}  // namespace zelto::control
