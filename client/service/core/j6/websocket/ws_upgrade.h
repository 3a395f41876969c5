// The WebSocket upgrade of one path: TLS that trusts only the J6 authority (scheme j6wss), then the
// handshake on "/j6v3" with the J6 headers and credentials and a permessage-deflate offer.
//
// Credentials: a user part in the tunnel URL goes as HTTP Basic (the user chose it, also over plain ws);
// otherwise the provider token and device id, which go only over verified TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/j6/timing.h"
#include "client/service/core/j6/tunnel_events.h"
#include "client/service/core/j6/tunnel_url.h"
#include "client/service/core/j6/websocket/ws_adapter.h"

namespace zelto::j6 {

// Where the token headers come from; empty texts when there is none.
class J6Credentials {
 public:
  virtual ~J6Credentials() = default;
  virtual std::string Token() const = 0;
  virtual std::string UDID() const = 0;
};
// The stored token and device identity (GetJ6Token, GetJ6UDID).
std::shared_ptr<const J6Credentials> StoredCredentials();

struct UpgradeSettings {
  TunnelURL url;
  std::string logPrefix;
  std::shared_ptr<const J6Credentials> credentials = StoredCredentials();
  std::shared_ptr<const Clock> clock = SteadyClock();
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);  // TLS and HTTP together
  WSTimings ws;
  TunnelReporter reports;  // a refused token is reported here
};

// Runs on the socket's executor, which must be a strand. A refused upgrade fails with "websocket: bad
// handshake" carrying the answer's HTTP status; 401 and 402 are also reported as an authentication error.
boost::asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> websocketUpgrade(
    boost::asio::ip::tcp::socket socket, const UpgradeSettings& settings, std::string sessionID);

}  // namespace zelto::j6
