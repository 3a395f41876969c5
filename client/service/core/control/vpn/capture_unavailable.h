// Stand-ins for the layers below the VPN manager in a build without traffic capture: the provider refuses
// to start with the capture error, proxies are inert handles (making one touches no network, as with the
// real tunnel), the watcher reports the network as available and never calls back.
#pragma once

#include "client/service/core/control/vpn/vpn_manager.h"

namespace zelto::control {

// The error text with which Start of the stand-in provider fails.
inline constexpr const char* kCaptureUnavailable = "traffic capture is not available in this build";

// Every dependency filled with a stand-in, on the real clock; replaced proxies close on `blocking`.
VPNManagerDeps CaptureUnavailableDeps(common::BlockingPool& blocking);

}  // namespace zelto::control
