#include "client/service/core/dns/client_pool.h"

#include <algorithm>

#include "client/service/common/format.h"
#include "client/service/core/dns/run_blocking.h"

namespace zelto::dns {

common::Result<PacketPtr> ExchangeClient::Exchange(const ldns_pkt& request, const std::string& address) {
  if (network_ == "tcp") return ExchangeOverTcp(request, address);
  return RunBlocking(ExchangeAsync(request, address));
}

boost::asio::awaitable<common::Result<PacketPtr>> ExchangeClient::ExchangeAsync(const ldns_pkt& request,
                                                                                const std::string& address,
                                                                                WireForms forms) {
  if (network_ == "tcp") co_return ExchangeOverTcp(request, address);
  auto kept = std::find_if(sockets_.begin(), sockets_.end(),
                           [&address](const KeptSocket& socket) { return socket.address == address; });
  if (kept == sockets_.end()) {
    common::Result<ConnectionPtr> connection = PlainSocketDialer().DialUdp(address);
    if (!connection) co_return connection.error();
    kept = sockets_.insert(sockets_.end(), KeptSocket{address, std::move(*connection)});
  }
  const int fd = kept->connection->DatagramSocket();
  common::Result<PacketPtr> reply = co_await ExchangeOnDatagramSocket(fd, request, timeout_, forms);
  // Found again: the vector is the client's alone, but the iterator is not kept across the wait.
  kept = std::find_if(sockets_.begin(), sockets_.end(),
                      [&address](const KeptSocket& socket) { return socket.address == address; });
  if (!reply || ++kept->uses >= kSocketUses) sockets_.erase(kept);
  co_return reply;
}

common::Result<PacketPtr> ExchangeClient::ExchangeOverTcp(const ldns_pkt& request,
                                                          const std::string& address) const {
  common::Result<ConnectionPtr> connection = PlainSocketDialer().DialTcp(address);
  if (!connection) return connection.error();
  common::Result<PacketPtr> reply = ExchangeTcp(**connection, request, timeout_);
  (*connection)->Close();
  return reply;
}

ClientPtr ClientPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!clients_.empty()) {
      ClientPtr client = std::move(clients_.back());
      clients_.pop_back();
      return client;
    }
  }
  return std::make_unique<ExchangeClient>(network_, timeout_);
}

void ClientPool::Put(ClientPtr client) {
  if (client == nullptr) return;
  std::lock_guard lock(mu_);
  if (static_cast<int64_t>(clients_.size()) < max_size_) clients_.push_back(std::move(client));
}

size_t ClientPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

common::Result<PacketPtr> QueryWithPool(const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams,
                                        ClientPool& pool) {
  return RunBlocking(QueryWithPoolAsync(request, upstreams, pool));
}

boost::asio::awaitable<common::Result<PacketPtr>> QueryWithPoolAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, ClientPool& pool, WireForms forms) {
  ClientPtr client = pool.Get();
  common::Error last_error("no upstream asked");
  for (const DNSUpstream& upstream : upstreams) {
    common::Result<PacketPtr> reply = co_await client->ExchangeAsync(request, upstream.address, forms);
    if (reply) {
      pool.Put(std::move(client));
      co_return reply;
    }
    last_error = reply.error();
  }
  pool.Put(std::move(client));
  co_return common::Errorf("all upstreams failed: %w", last_error);
}

}  // namespace zelto::dns
