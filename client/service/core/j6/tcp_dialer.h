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

// The process-wide dialer, read at each dial; setting none restores the plain one.
void SetTCPDialer(std::shared_ptr<TCPDialer> dialer);
std::shared_ptr<TCPDialer> CurrentTCPDialer();

}  // namespace zelto::j6
