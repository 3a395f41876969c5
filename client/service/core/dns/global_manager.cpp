/*
 * Routes the package-level DNS functions to one process-wide DNSManager held by common::Owned.
 * Each function forwards to the overload or method that takes a manager and has the same purpose.
 */
#include "client/service/core/dns/global_manager.h"

#include "client/service/common/owned.h"

namespace zelto::dns {

// Every function here goes through this call, so all of them act on whatever instance
// common::Owned holds at that moment.
DNSManager& GetGlobalManager() {
  return common::Owned<DNSManager>::Get();
}

common::Result<std::shared_ptr<addrWrappedConn>> NewDNSPipeConnWithAddrs(
    const boost::asio::any_io_executor& executor, std::optional<boost::asio::ip::tcp::endpoint> local,
    std::optional<boost::asio::ip::tcp::endpoint> remote) {
  return NewDNSPipeConnWithAddrs(GetGlobalManager(), executor, local, remote);
}

std::shared_ptr<dnsPacketConn> NewDNSPacketConnWithAddrs(const boost::asio::any_io_executor& executor,
                                                         const boost::asio::ip::udp::endpoint& address) {
  return NewDNSPacketConnWithAddrs(GetGlobalManager(), executor, address);
}

void SetDialer(std::shared_ptr<DNSDialer> dialer) {
  GetGlobalManager().SetDialer(std::move(dialer));
}

MetricsSnapshot GetDNSMetrics() {
  return GetGlobalManager().GetMetrics();
}

CacheStats GetDNSCacheStats() {
  return GetGlobalManager().GetCacheStats();
}

}  // namespace zelto::dns
