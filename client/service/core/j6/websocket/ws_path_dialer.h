// Opens one path to a server address: TCP through the process's TCP dialer (5 s), then the WebSocket
// upgrade; every failure is recorded against the address, a success clears its record.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/j6/conn_errors.h"
#include "client/service/core/j6/websocket/ws_upgrade.h"

namespace zelto::j6 {

class WSPathDialer {
 public:
  // `errors` must outlive the dialer.
  WSPathDialer(boost::asio::any_io_executor executor, UpgradeSettings settings, ConnErrorTable& errors,
               std::chrono::nanoseconds tcp_timeout = std::chrono::seconds(5));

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
  const std::chrono::nanoseconds tcp_timeout_;
};

}  // namespace zelto::j6
