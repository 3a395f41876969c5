/*
 * Checks an Origin value against a short list of local hosts, and passes the Host check on to a
 * shared loopback test. IsLocalOrigin removes the scheme, then requires the rest to be one of the
 * hosts, optionally followed by a colon and digits.
 */
#include "client/service/core/control/http/request_guards.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "client/service/common/loopback_host.h"

namespace zelto::control {

namespace {

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// `rest` is exactly `host`, or `host` followed by ":" and a decimal port.
bool IsHostWithOptionalPort(std::string_view rest, std::string_view host) {
  if (!rest.starts_with(host)) return false;
  const std::string_view after = rest.substr(host.size());
  // The remainder test refuses lookalikes: for "localhost.evil.test" the remainder is
  // ".evil.test", and "localhost:" fails because an empty port is not decimal.
  return after.empty() || (after.front() == ':' && IsDecimal(after.substr(1)));
}

}  // namespace

std::string_view WebViewOriginHost() {
  return ZELTO_WEBVIEW_ORIGIN_HOST;
}

bool IsLocalOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  const std::array<std::string_view, 3> local_hosts{"localhost", "127.0.0.1", WebViewOriginHost()};
  return std::ranges::any_of(local_hosts,
                             [rest](std::string_view host) { return IsHostWithOptionalPort(rest, host); });
}

bool IsLoopbackHost(std::string_view host, std::uint16_t port) {
  return common::IsLoopbackHost(host, port);
}

}  // namespace zelto::control
