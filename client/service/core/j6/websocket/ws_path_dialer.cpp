/*
 * Opens one WebSocket path to an address. Each dial gets a new strand on the dialer's executor,
 * connects TCP through the current TCP dialer, turns off Nagle and hands the socket to
 * websocketUpgrade. Both awaits race the stop signal; if the stop wins, the dial ends with a
 * closed-kind error and no error record is touched. TCP and upgrade failures are logged with their
 * category, recorded against the address and wrapped with a prefix. A success clears the address's
 * record.
 */
#include "client/service/core/j6/websocket/ws_path_dialer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "client/service/common/format.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/tcp_dialer.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

// Its kind is kClosed, which sets it apart from the wrapped dial and upgrade failures.
common::Error DialEndedByClose() {
  return common::Error("dial ended by close", common::ErrorKind::kClosed);
}

}  // namespace

WSPathDialer::WSPathDialer(asio::any_io_executor executor, UpgradeSettings settings, ConnErrorTable& errors,
                           const Signal& stop, std::chrono::nanoseconds tcp_timeout)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      errors_(errors),
      stop_(stop),
      tcp_timeout_(tcp_timeout) {}

asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> WSPathDialer::createWebSocketConn(
    std::string address, std::string sessionID, bool may_report) {
  // The connection lives on a strand of its own from the first byte on.
  const asio::any_io_executor strand = asio::make_strand(executor_);
  // All of Connect runs on this strand, which meets websocketUpgrade's need for a strand executor
  // on its socket.
  co_return co_await RunOn(strand, Connect(std::move(address), std::move(sessionID), may_report));
}

asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> WSPathDialer::Connect(std::string address,
                                                                                  std::string sessionID,
                                                                                  bool may_report) {
  const std::string& prefix = settings_.logPrefix;
  if (address.empty()) co_return common::Error("no address available");
  log::Trace("%s createWebSocketConn: TCP dial -> %s", prefix, address);
  const auto strand = co_await asio::this_coro::executor;
  // Checked first, so an owner that already stopped starts no dial.
  if (stop_.IsSet()) co_return DialEndedByClose();
  // `||` cancels whichever side loses; index 0 holds the dial result, index 1 the stop.
  auto dialed = co_await (CurrentTCPDialer()->DialTCP(strand, address, tcp_timeout_) || stop_.Wait());
  if (dialed.index() == 1) co_return DialEndedByClose();
  auto socket = std::move(std::get<0>(dialed));
  if (!socket) {
    log::Error("%s createWebSocketConn: TCP dial failed (category=%s): %v", prefix,
               ToString(ClassifyError(&socket.error())), socket.error());
    errors_.recordConnectionError(address, socket.error(), may_report);
    co_return common::Errorf("tcp dial to %s failed: %w", address, socket.error());
  }
  log::Trace("%s createWebSocketConn: TCP connected, upgrading to WebSocket", prefix);
  // Each message goes out as one write: Nagle would hold a small one (a stream's SYN and SOCKS request)
  // until the server's delayed ack, some 40 ms per new stream.
  boost::system::error_code no_delay_ec;
  // A failure here is ignored: the path still works, only small writes may be delayed.
  socket->set_option(asio::ip::tcp::no_delay(true), no_delay_ec);
  // The upgrade owns the connection and closes it when it fails.
  auto upgraded = co_await (websocketUpgrade(std::move(*socket), settings_, sessionID) || stop_.Wait());
  if (upgraded.index() == 1) co_return DialEndedByClose();
  auto adapter = std::move(std::get<0>(upgraded));
  if (!adapter) {
    log::Error("%s createWebSocketConn: WebSocket upgrade failed (category=%s): %v", prefix,
               ToString(ClassifyError(&adapter.error())), adapter.error());
    errors_.recordConnectionError(address, adapter.error(), may_report);
    co_return common::Errorf("websocket upgrade failed: %w", adapter.error());
  }
  // Runs only on success, so an earlier failure recorded for this address is cleared.
  errors_.clearConnectionError(address);
  log::Trace("%s createWebSocketConn: WebSocket ready to %s", prefix, address);
  co_return std::move(*adapter);
}

}  // namespace zelto::j6
