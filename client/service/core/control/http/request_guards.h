// Who may talk to the loopback interface: the Origin test of web pages and the Host test that keeps pages of
// other sites (reaching 127.0.0.1 through a rebound DNS name) away.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelto::control {

// The host under which the desktop program's web view serves its embedded interface (a build setting shared
// with the desktop program).
std::string_view WebViewOriginHost();

// Empty, or "http://" / "https://" followed by exactly localhost, 127.0.0.1 or the web view's host,
// optionally
// ":" and a decimal port, and nothing else.
bool IsLocalOrigin(std::string_view origin);

// The Host header names this machine's loopback interface on `port`: 127.0.0.1, localhost or [::1] (letter
// case ignored), followed by ":" and the port.
bool IsLoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace zelto::control
