// The handle through which the service uses one tunnel: every TCP or UDP flow routed through the tunnel
// becomes a new stream of the tunnel's multiplexed session, opened with a SOCKS5 exchange. Creating a
// Proxy touches no network; the first dial creates the session.
//
//   auto proxy = CreateProxy(io.get_executor(), tunnel.url);              // on any thread
//   proxy->SetErrorCallback([](const auto& error, const auto& network, const auto& address) { ... });
//   auto stream = co_await (*proxy)->DialContext(flow);                   // on the executor
//   auto packets = co_await (*proxy)->DialUDP(flow);
//   (*proxy)->Close();                                                    // from a plain thread
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/proxy/dialer.h"
#include "client/service/core/j6/proxy/packet_adapter.h"
#include "client/service/core/j6/proxy/proxy_flow.h"

namespace zelto::j6 {

// A dial failed with a switch-service error: the error, the network text and the destination text.
using ErrorEventCallback =
    std::function<void(const common::Error& error, const std::string& network, const std::string& address)>;

class Proxy {
 public:
  Proxy(Dialer dialer, std::string tunnel);

  // Replaces the callback; an empty one switches it off. The callback runs on a thread of its own.
  void SetErrorCallback(ErrorEventCallback callback);

  // A stream to the flow's destination carrying its bytes unchanged (CONNECT for a TCP flow). The
  // dialer's error is returned unchanged.
  boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> DialContext(ProxyFlow flow);
  // The flow's datagrams over one UDP ASSOCIATE stream.
  boost::asio::awaitable<common::Result<std::shared_ptr<streamToPacketConnAdapter>>> DialUDP(ProxyFlow flow);

  // Ends the session, its paths and the dialer for good; later dials fail with "dialer closed". Blocks
  // until the dialer's event loop has ended: from a plain thread only. Always succeeds.
  common::Status Close();

  // The paths of the tunnel session; none before the dialer has a session. From a plain thread only.
  std::optional<MultipathStats> GetMultipathStats();

  // The URL as given, token included: show it only through sanitizeTunnelURL.
  const std::string& tunnelURL() const { return tunnel; }

 private:
  void triggerErrorCallback(const common::Error& error, const std::string& network,
                            const std::string& address);

  Dialer dialer;
  std::shared_mutex errorCallbackMu;
  ErrorEventCallback errorCallback;
  const std::string tunnel;
};

// "failed to create dialer: %w" around the dialer's "failed to parse tunnel URL: %w" or "no addrs in
// tunnel URL".
common::Result<std::shared_ptr<Proxy>> CreateProxy(const boost::asio::any_io_executor& executor,
                                                   std::string_view url, DialerOptions options = {});

}  // namespace zelto::j6
