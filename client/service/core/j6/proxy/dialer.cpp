/*
 * Builds the tunnel client's Dialer from a tunnel URL and forwards dialing and closing to the
 * multipath dialer it wraps, reporting a missing one as unavailable. The switch-service errors are
 * function-local statics, so each call returns the same object.
 */
#include "client/service/core/j6/proxy/dialer.h"

#include <utility>

#include "client/service/common/format.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

const common::Error& ErrNoDialersAvailable() {
  // Made once, on the first call; every caller gets a reference to this one error.
  static const common::Error error("no dialers available", common::ErrorKind::kUnavailable);
  return error;
}

const common::Error& ErrAllDialersFailed() {
  static const common::Error error("all dialers failed, no healthy dialer available",
                                   common::ErrorKind::kUnavailable);
  return error;
}

const common::Error& ErrDialerNotInitialized() {
  static const common::Error error("dialer not initialized", common::ErrorKind::kUnavailable);
  return error;
}

bool IsSwitchServiceError(const common::Error* error) {
  // A null error asks for no switch.
  return error != nullptr && error->IsInChain(common::ErrorKind::kUnavailable);
}

boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> Dialer::DialContext(
    std::string network, std::string address) const {
  if (!impl) co_return ErrDialerNotInitialized();
  co_return co_await impl->DialContext(std::move(network), std::move(address));
}

common::Status Dialer::Close() {
  // Closing an empty Dialer succeeds without doing anything.
  if (!impl) return {};
  return impl->Close();
}

common::Result<Dialer> GetDialer(const boost::asio::any_io_executor& executor, std::string_view tunnel_url,
                                 DialerOptions options) {
  auto url = ParseTunnelURL(tunnel_url);
  if (!url) return common::Errorf("failed to parse tunnel URL: %w", url.error());
  auto addrs = normalizeAddrs(parseAddrsFromQuery(url->QueryFirst("addrs").value_or("")));
  if (addrs.empty()) return common::Error("no addrs in tunnel URL");
  // The given executor overrides any executor already set in options.
  options.executor = executor;
  const std::size_t count = addrs.size();
  auto impl = newMultipathWSDialer(std::move(*url), std::move(addrs), std::move(options));
  // The count is taken before addrs is moved into the dialer.
  log::Debug("[dialer] Created multipathWSDialer with %d addrs", count);
  return Dialer{std::move(impl)};
}

}  // namespace zelto::j6
