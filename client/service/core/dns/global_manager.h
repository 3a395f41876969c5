// The service's DNS manager (built by the service with the built-in configuration and the live rule set,
// see rule_routes.h, and installed while it runs), and the package functions that act on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/stream_conn.h"

namespace zelto::dns {

DNSManager& GetGlobalManager();

// A stream for a hijacked TCP connection (the flow's source and destination), served on `executor`.
common::Result<std::shared_ptr<addrWrappedConn>> NewDNSPipeConnWithAddrs(
    const boost::asio::any_io_executor& executor, std::optional<boost::asio::ip::tcp::endpoint> local,
    std::optional<boost::asio::ip::tcp::endpoint> remote);
// A packet connection for a hijacked UDP flow; never fails.
std::shared_ptr<dnsPacketConn> NewDNSPacketConnWithAddrs(const boost::asio::any_io_executor& executor,
                                                         const boost::asio::ip::udp::endpoint& address);
void SetDialer(std::shared_ptr<DNSDialer> dialer);
MetricsSnapshot GetDNSMetrics();
CacheStats GetDNSCacheStats();

}  // namespace zelto::dns
