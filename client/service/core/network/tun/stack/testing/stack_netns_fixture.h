// What the stack's namespace tests and benchmarks share: a flow handler that echoes, the routes that
// send a namespace's traffic through the adapter, and blocking client sockets of the kernel.
#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/service/core/network/tun/stack/flow.h"

namespace zelto::tun {

// Echoes every TCP connection and UDP flow, acknowledging bytes once they are written back, and
// remembers the description of each.
class EchoHandler : public FlowHandler {
 public:
  explicit EchoHandler(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void HandleTcp(std::shared_ptr<TcpConn> conn) override;
  void HandleUdp(std::shared_ptr<UdpFlow> flow) override;
  std::vector<FlowDescription> Flows();

 private:
  void Record(const FlowDescription& flow);
  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::vector<FlowDescription> flows_;
};

// Gives the adapter `device` of namespace `ns` the addresses 198.18.0.1/15 and fd18::1/64 and routes
// every IPv4 and IPv6 destination through it, as the route layer does while capture runs.
void RouteThroughAdapter(const std::string& ns, const std::string& device);

// A socket address for `address` and `port`.
struct SockAddr {
  SockAddr(const boost::asio::ip::address& address, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// A kernel socket of the calling thread's namespace; blocking calls give up after 20 s.
class Socket {
 public:
  Socket(const boost::asio::ip::address& address, int type);
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The address and port the socket is bound to.
std::pair<boost::asio::ip::address, std::uint16_t> LocalEndpoint(int fd);

// Sends all of `data`; false when the connection failed first.
bool SendAll(int fd, const void* data, std::size_t len);

}  // namespace zelto::tun
