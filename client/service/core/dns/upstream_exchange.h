// Asking upstream resolvers one question: one exchange per connection (a datagram over UDP, a frame
// with a two-byte length prefix over TCP), and the upstreams of a route tried one after the other
// until one answers. Every call takes the request as a message and, in `forms`, optionally its packed
// forms (WireForms).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/upstream_dialer.h"

namespace zelto::dns {

constexpr std::chrono::milliseconds kQueryTimeout{5000};
// Largest UDP reply read; a longer datagram fails the exchange.
constexpr size_t kUdpReplyBufferSize = 4096;

// The packed forms that travel beside a request. `request`: the bytes the asker sent it in, which must
// be that whole message; sent as they are, and the message is packed only when none are given.
// `reply`: when set, receives the bytes of the reply answered, as they came.
struct WireForms {
  std::span<const uint8_t> request;
  std::vector<uint8_t>* reply = nullptr;
};

struct DNSUpstream {
  std::string name;
  std::string address;  // "ip:port"
};

// The resolvers DIRECT names are asked of, in order.
std::vector<DNSUpstream> DefaultDirectUpstreams();
// The resolvers PROXY names are asked of, in order.
std::vector<DNSUpstream> DefaultProxyUpstreams();

// Sends `request` as it is (id and any EDNS record included) and answers the first reply that carries
// the same id and question (name compared without regard to case); any other reply is ignored until
// the deadline, now plus `timeout`. The connection stays open; the caller closes it.
common::Result<PacketPtr> ExchangeUdp(UpstreamConnection& connection, const ldns_pkt& request,
                                      std::chrono::milliseconds timeout = kQueryTimeout,
                                      WireForms forms = {});
// Over TCP the request leaves in one write, behind its length.
common::Result<PacketPtr> ExchangeTcp(UpstreamConnection& connection, const ldns_pkt& request,
                                      std::chrono::milliseconds timeout = kQueryTimeout,
                                      WireForms forms = {});
// The same over a stream that waits on the coroutine's event loop.
boost::asio::awaitable<common::Result<PacketPtr>> ExchangeTcpAsync(UpstreamStream& stream,
                                                                   const ldns_pkt& request,
                                                                   std::chrono::milliseconds timeout,
                                                                   WireForms forms = {});

// The UDP exchange on an event loop, over the connected datagram socket `fd`, which stays the caller's:
// the reply is awaited on the coroutine's executor, so no thread waits for it. Same rules and errors as
// ExchangeUdp.
// The same over an asio socket registered with the coroutine's event loop already.
boost::asio::awaitable<common::Result<PacketPtr>> ExchangeOnSocket(boost::asio::ip::udp::socket& socket,
                                                                   const ldns_pkt& request,
                                                                   std::chrono::milliseconds timeout,
                                                                   WireForms forms = {});
// The protocol of the datagram socket `fd`, IPv4 or IPv6.
boost::asio::ip::udp DatagramProtocolOf(int fd);

boost::asio::awaitable<common::Result<PacketPtr>> ExchangeOnDatagramSocket(int fd, const ldns_pkt& request,
                                                                           std::chrono::milliseconds timeout,
                                                                           WireForms forms = {});

using DialFunction = std::function<common::Result<ConnectionPtr>(const std::string& address)>;
using StreamDialFunction =
    std::function<boost::asio::awaitable<common::Result<StreamPtr>>(const std::string& address)>;

// Asks each upstream in order over its own new connection, closed right after its exchange, and
// answers the first reply whatever its RCODE. When all fail: "all direct upstreams failed: %w" wrapping
// the last upstream's error.
common::Result<PacketPtr> QueryWithDialerUdp(const ldns_pkt& request,
                                             const std::vector<DNSUpstream>& upstreams,
                                             const DialFunction& dial,
                                             std::chrono::milliseconds timeout = kQueryTimeout,
                                             WireForms forms = {});
// The same over TCP frames; "all proxy upstreams failed: %w" when all fail.
common::Result<PacketPtr> QueryWithDialerTcp(const ldns_pkt& request,
                                             const std::vector<DNSUpstream>& upstreams,
                                             const StreamDialFunction& dial,
                                             std::chrono::milliseconds timeout = kQueryTimeout,
                                             WireForms forms = {});

// The same for an event loop. `dial` runs on the loop and must not block (a UDP dial does not); the
// exchange waits on the loop where the connection has a datagram socket and runs on `blocking`
// otherwise.
boost::asio::awaitable<common::Result<PacketPtr>> QueryWithDialerUdpAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, DialFunction dial,
    std::chrono::milliseconds timeout, common::BlockingPool& blocking, WireForms forms = {});
// Dial and exchange both wait on the coroutine's event loop: no thread waits for a tunnel stream.
boost::asio::awaitable<common::Result<PacketPtr>> QueryWithDialerTcpAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, StreamDialFunction dial,
    std::chrono::milliseconds timeout, WireForms forms = {});

}  // namespace zelto::dns
