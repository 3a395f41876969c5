// Opens one path to a server address: TCP through the process's TCP dialer (5 s), then the WebSocket
// upgrade; every failure is recorded against the address, a success clears its record. A dial still under
// way when the owner's stop signal is set ends at once ("dial ended by close"), recorded nowhere: a
// closing tunnel waits for no network that does not answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/conn_errors.h"
#include "client/service/core/j6/websocket/ws_upgrade.h"

namespace zelto::j6 {

class WSPathDialer {
 public:
  // `errors` and `stop` must outlive the dialer.
  WSPathDialer(boost::asio::any_io_executor executor, UpgradeSettings settings, ConnErrorTable& errors,
               const Signal& stop, std::chrono::nanoseconds tcp_timeout = std::chrono::seconds(5));

  // "no address available", "tcp dial to %s failed: %w" or "websocket upgrade failed: %w". Every path
  // sends `sessionID`; `may_report` is handed to the failure record.
  boost::asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> createWebSocketConn(
      std::string address, std::string sessionID, bool may_report);

 private:
  boost::asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> Connect(std::string address,
                                                                             std::string sessionID,
                                                                             bool may_report);

  const boost::asio::any_io_executor executor_;
  const UpgradeSettings settings_;
  ConnErrorTable& errors_;
  const Signal& stop_;
  const std::chrono::nanoseconds tcp_timeout_;
};

}  // namespace zelto::j6
