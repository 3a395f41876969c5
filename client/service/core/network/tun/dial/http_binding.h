// Outbound HTTP requests whose sockets leave through the primary physical interface, as the interface-bound
// dialer's own sockets do: look-ups and measurements that must see the machine's own line even while the
// VPN carries the default routes.
#pragma once

#include "client/service/common/http/http_client.h"

namespace zelto::tun {

// A socket-setup hook for the HTTP client: every socket is bound by DefaultDialer().Control before it
// connects; a socket the dialer refuses to bind fails the request.
common::http::SocketSetup PhysicalInterfaceSocketSetup();

}  // namespace zelto::tun
