#include "client/service/core/dns/client_pool.h"

#include "client/service/common/format.h"

namespace zelto::dns {

common::Result<PacketPtr> ExchangeClient::Exchange(const ldns_pkt& request,
                                                   const std::string& address) const {
  PlainSocketDialer dialer;
  const bool over_tcp = network_ == "tcp";
  common::Result<ConnectionPtr> connection = over_tcp ? dialer.DialTcp(address) : dialer.DialUdp(address);
  if (!connection) return connection.error();
  common::Result<PacketPtr> reply =
      over_tcp ? ExchangeTcp(**connection, request, timeout_) : ExchangeUdp(**connection, request, timeout_);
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
  ClientPtr client = pool.Get();
  common::Error last_error("no upstream asked");
  for (const DNSUpstream& upstream : upstreams) {
    common::Result<PacketPtr> reply = client->Exchange(request, upstream.address);
    if (reply) {
      pool.Put(std::move(client));
      return reply;
    }
    last_error = reply.error();
  }
  pool.Put(std::move(client));
  return common::Errorf("all upstreams failed: %w", last_error);
}

}  // namespace zelto::dns
