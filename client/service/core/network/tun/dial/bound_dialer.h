// The interface-bound dialer: the service's one outbound dialer whose sockets leave through the primary
// physical interface whatever the routing table says, so tunnel paths, DIRECT flows and direct DNS queries
// never loop back into the virtual adapter while it carries the split default routes.
//
//   BoundDialer& dialer = DefaultDialer();
//   dialer.SetInterface("eth0", 2);                       // from the network-change callback
//   auto conn = co_await dialer.DialContext("tcp", "198.51.100.10:443");
//
// Every socket is bound with SO_BINDTOIFINDEX just before its connect or bind (IP_UNICAST_IF does not keep
// TCP off the TUN on Linux). Targets that are no global unicast address (loopback, link-local, multicast,
// unspecified) stay unbound; with no interface set every socket follows the routing table.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/service/common/error.h"

namespace zelto::tun {

// The routing mark the service records; reported only, it changes no socket.
inline constexpr int32_t kDefaultRoutingMark = 30;

// What GetDialerInfo reports.
struct DialerInfo {
  std::string InterfaceName;
  int32_t InterfaceIndex = 0;
  int32_t RoutingMark = 0;
};

// A connected socket: a stream for "tcp", "tcp4", "tcp6"; a datagram socket for "udp", "udp4", "udp6".
using Conn = std::variant<boost::asio::ip::tcp::socket, boost::asio::ip::udp::socket>;

class BoundDialer {
 public:
  BoundDialer();
  BoundDialer(const BoundDialer&) = delete;
  BoundDialer& operator=(const BoundDialer&) = delete;

  // Name and index are replaced together, so a dial never sees the name of one interface with the index
  // of another. Sockets already open keep their binding.
  void SetInterface(std::string name, int32_t index);
  void SetRoutingMark(int32_t mark);
  DialerInfo GetDialerInfo() const;

  // Binds `fd`, a socket about to connect to or bind `target`, to the current interface. No target (an
  // empty host, as in a wildcard listen ":0") counts as binding. For callers that make their own sockets.
  common::Status Control(int fd, const std::optional<boost::asio::ip::address>& target) const;

  // Connects to `address` ("host:port", "[v6]:port"; names are resolved and tried in order) on the
  // coroutine's executor. Cancelling the awaiting coroutine cancels the dial.
  boost::asio::awaitable<common::Result<Conn>> DialContext(std::string network, std::string address) const;

  // An unconnected datagram socket bound to `address` ("host:port"; an empty host listens on every
  // address, IPv4 included for "udp").
  common::Result<boost::asio::ip::udp::socket> ListenPacket(const boost::asio::any_io_executor& executor,
                                                            std::string_view network,
                                                            std::string_view address) const;

 private:
  struct Binding {
    std::string name;
    int32_t index = 0;
  };
  std::shared_ptr<const Binding> binding() const;

  mutable std::mutex mu_;  // guards the pointer only; the pair it points to never changes
  std::shared_ptr<const Binding> binding_;
  std::atomic<int32_t> routing_mark_{0};
};

// The service's dialer, installed while the service runs.
BoundDialer& DefaultDialer();

// True for an address that may leave by the physical interface: not unspecified, loopback, multicast,
// link-local or the limited broadcast (IPv4-mapped IPv6 addresses are judged as IPv4).
bool IsGlobalUnicast(const boost::asio::ip::address& address);

}  // namespace zelto::tun
