// The outbound sides the dispatcher hands to the relay engine, over the connections it gets from the
// interface-bound dialer and from the DNS manager.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/stream_conn.h"
#include "client/service/core/network/tun/dial/flow_dialer.h"

namespace zelto::tun {

// A connected TCP socket.
std::shared_ptr<Stream> NewSocketStream(boost::asio::ip::tcp::socket socket);

// The direct UDP socket of a DIRECT flow. An IPv6 socket also reaches IPv4 destinations (as mapped
// addresses), and reports their replies with plain IPv4 sources.
std::shared_ptr<PacketConn> newTrackedPacketConn(boost::asio::ip::udp::socket socket);

// A hijacked TCP connection answered by the DNS manager. The pipe behind it has no half-close, so
// CloseWrite ends the whole stream: a client that closes its side before reading its answer loses it.
std::shared_ptr<Stream> NewDNSStream(std::shared_ptr<dns::addrWrappedConn> conn);

// A hijacked UDP flow answered by the DNS manager.
std::shared_ptr<PacketConn> NewDNSPacketConn(std::shared_ptr<dns::dnsPacketConn> conn);

}  // namespace zelto::tun
