// libcurl transfers whose sockets leave through the primary physical interface, as the interface-bound
// dialer's own sockets do: look-ups and measurements that must see the machine's own line even while the
// VPN carries the default routes.
#pragma once

#include <curl/curl.h>

namespace zelto::tun {

// Every socket `curl` opens from now on is bound by DefaultDialer().Control before it connects; a socket
// the dialer refuses to bind fails the transfer.
void BindCurlToPhysicalInterface(CURL* curl);

}  // namespace zelto::tun
