// What the tray's tooltip says of the VPN: the state of the service's status answer, in the interface's
// language, the interface's own words for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/host/service_listener.h"

namespace zelto::desktop {

// The VPN state ("connected", ...) of a status answer {"code": 0, "data": {"state": ...}}; none for any other
// body.
std::optional<std::string> vpn_state_from_status(std::string_view body);

// The tooltip text of a state in a locale of the shell's table ("zh-CN", "en-US", "ja", ...). No state: the
// service did not answer. An unknown state reads as unknown service, not as any connection state.
std::string connection_text(std::string_view locale, const std::optional<std::string>& state);

// Asks the service on loopback for its status: blocking, at most 1 s. None when it does not answer with one
// (or when the listener is not the service's: nothing is sent then).
std::optional<std::string> fetch_vpn_state(ServiceListenerCheck& listener);

}  // namespace zelto::desktop
