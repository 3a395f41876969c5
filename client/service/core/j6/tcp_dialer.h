// How tunnel connections reach the network. The service installs the interface-bound dialer here, so that
// tunnel traffic leaves by the physical interface while the default routes point into the virtual adapter;
// until then, and in tests, plain sockets connect.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "client/service/common/error.h"

namespace zelto::j6 {

class TCPDialer {
 public:
  virtual ~TCPDialer() = default;
  // Connects to `address` (host:port) within `timeout`, which belongs to this dial alone; the socket is
  // made on `executor`. Failures read "dial tcp <address>: <reason>" and keep the errno or time-out flag.
  virtual boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> DialTCP(
      boost::asio::any_io_executor executor, std::string address, std::chrono::nanoseconds timeout) = 0;
};

// Resolves and connects with an ordinary socket.
std::shared_ptr<TCPDialer> PlainTCPDialer();

// The dialer the service gives tunnel connections, installed for as long as it owns it.
class InstalledTCPDialer {
 public:
  explicit InstalledTCPDialer(std::shared_ptr<TCPDialer> dialer) : dialer_(std::move(dialer)) {}
  const std::shared_ptr<TCPDialer>& dialer() const { return dialer_; }

 private:
  const std::shared_ptr<TCPDialer> dialer_;
};

// The installed dialer, read at each dial; the plain one while none is installed (before start-up, and in
// tests of the tunnel alone).
std::shared_ptr<TCPDialer> CurrentTCPDialer();

}  // namespace zelto::j6
