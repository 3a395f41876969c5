/*
 * Applies the start-up binding to a bound dialer: the default routing mark always, and an
 * interface only when a primary one is known.
 */
#include "client/service/core/network/tun/dial/startup_binding.h"

#include "client/service/core/gateway/gateway.h"

namespace zelto::tun {

void BindAtStartup(BoundDialer& dialer, const std::optional<gateway::Interface>& primary) {
  dialer.SetRoutingMark(kDefaultRoutingMark);
  if (primary) dialer.SetInterface(primary->Name, static_cast<int32_t>(primary->Index));
}

void BindDefaultDialerAtStartup() {
  BindAtStartup(DefaultDialer(), gateway::GetPrimaryInterface());
}

}  // namespace zelto::tun
