/*
 * Dials flows through the tunnel's Dialer. DialContext returns the dialer's stream as it is, and
 * DialUDP wraps it in a streamToPacketConnAdapter bound to the flow. Both log a failure through
 * logDialFailure, and the registered error callback runs only when that reports a switch-service
 * error, getting the network and destination texts. A shared mutex guards the callback, so
 * SetErrorCallback can replace it while dials read it. CreateProxy builds the Dialer from the URL
 * and wraps its error.
 */
#include "client/service/core/j6/proxy/proxy.h"

#include <mutex>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/proxy/proxy_url.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {

// The log lines of a failed dial, per kind of flow.
struct DialFailureTexts {
  const char* failed;
  const char* switch_service;
};
// The placeholders take network, address and error in that order, matching the call in
// logDialFailure.
constexpr DialFailureTexts kTCPFailure{"[j6-proxy] Failed to dial TCP %s://%s: %v",
                                       "[j6-proxy] Switch service error detected for TCP %s://%s: %v"};
constexpr DialFailureTexts kUDPFailure{"[j6-proxy] Failed to dial UDP %s://%s: %v",
                                       "[j6-proxy] Switch service error detected for UDP %s://%s: %v"};

// Logs a failed dial; true when the error asks for another tunnel server.
bool logDialFailure(const DialFailureTexts& texts, const common::Error& error, const std::string& network,
                    const std::string& address) {
  log::Error(texts.failed, network, address, error);
  // Any other error is logged once at Error level and returns false, so no callback runs.
  if (!IsSwitchServiceError(&error)) return false;
  log::Warn(texts.switch_service, network, address, error);
  return true;
}

}  // namespace

Proxy::Proxy(Dialer dialer_in, std::string tunnel_in)
    : dialer(std::move(dialer_in)), tunnel(std::move(tunnel_in)) {}

void Proxy::SetErrorCallback(ErrorEventCallback callback) {
  std::unique_lock lock(errorCallbackMu);
  errorCallback = std::move(callback);
}

asio::awaitable<common::Result<std::shared_ptr<NetConn>>> Proxy::DialContext(ProxyFlow flow) {
  // For example "tcp" and "[2001:db8::1]:53"; the same texts feed the dial, the logs and the
  // callback.
  const std::string network = networkText(flow.network);
  const std::string address = endpointText(flow.destination, flow.destination_port);
  log::Debug("[j6-proxy] Dialing TCP connection: %s://%s", network, address);
  auto conn = co_await dialer.DialContext(network, address);
  if (!conn) {
    if (logDialFailure(kTCPFailure, conn.error(), network, address))
      triggerErrorCallback(conn.error(), network, address);
    co_return conn.error();
  }
  log::Trace("[j6-proxy] TCP connection established: %s://%s", network, address);
  co_return *conn;
}

asio::awaitable<common::Result<std::shared_ptr<streamToPacketConnAdapter>>> Proxy::DialUDP(ProxyFlow flow) {
  const std::string network = networkText(flow.network);
  const std::string address = endpointText(flow.destination, flow.destination_port);
  log::Debug("[j6-proxy] Dialing UDP connection: %s://%s (src: %s, dst: %s)", network, address,
             endpointText(flow.source, flow.source_port), address);
  // TCP and UDP flows go through the same dialer call; the network text alone tells the dialer
  // which SOCKS5 command to use.
  auto conn = co_await dialer.DialContext(network, address);
  if (!conn) {
    if (logDialFailure(kUDPFailure, conn.error(), network, address))
      triggerErrorCallback(conn.error(), network, address);
    co_return conn.error();
  }
  // The dialed stream moves into the adapter, which takes the flow's source and destination from
  // `flow`.
  auto adapter = std::make_shared<streamToPacketConnAdapter>(std::move(*conn), flow);
  log::Trace("[j6-proxy] UDP packet adapter created for %s://%s", network, address);
  co_return adapter;
}

void Proxy::triggerErrorCallback(const common::Error& error, const std::string& network,
                                 const std::string& address) {
  ErrorEventCallback callback;
  {
    // The callback is copied under the shared lock and called after the lock is released. A
    // callback that calls SetErrorCallback would otherwise block on the unique lock while this
    // thread still holds the shared one.
    std::shared_lock lock(errorCallbackMu);
    callback = errorCallback;
  }
  // Called on the dialling flow's task: the owner hands slow work (a server switch) to a thread of its own.
  if (callback) callback(error, network, address);
}

common::Status Proxy::Close() {
  log::Info("[j6-proxy] Closing proxy and underlying dialer");
  (void)dialer.Close();
  return {};
}

common::Result<std::shared_ptr<Proxy>> CreateProxy(const asio::any_io_executor& executor,
                                                   std::string_view url, DialerOptions options) {
  log::Debug("[j6-proxy] Creating proxy from URL");
  // Logs only whether a token is present and its length, never the token itself.
  logTokenPresence(url);
  auto dialer = GetDialer(executor, url, std::move(options));
  // %w keeps the dialer's error reachable as the cause, and the test checks it through Cause().
  if (!dialer) return common::Errorf("failed to create dialer: %w", dialer.error());
  return std::make_shared<Proxy>(std::move(*dialer), std::string(url));
}

std::optional<MultipathStats> Proxy::GetMultipathStats() {
  // A Dialer without an engine, such as Dialer{}, has no session to report.
  if (!dialer.impl) return std::nullopt;
  return dialer.impl->GetMultipathStats();
}

}  // namespace zelto::j6
