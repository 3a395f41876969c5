// The DNS manager's configuration: the upstreams of each route, the cache bounds, the query time-out, the
// size of the fall-back client pools, the bound on upstream exchanges in flight and the virtual resolver's
// address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/service/core/dns/dns_cache.h"
#include "client/service/core/dns/upstream_exchange.h"

namespace zelto::dns {

// Upstream exchanges in flight across the whole service, DIRECT and PROXY together; a query past them is
// answered SERVFAIL at once. Each holds at most one descriptor (a socket; a tunnel stream holds none of its
// own), so the bound stays far below the unit's LimitNOFILE (524,288) and the process's other descriptors,
// while above what a machine's programs ask at once: 16 flows each with 64 misses under way fill it.
constexpr int64_t kMaxUpstreamExchanges = 1024;

struct ManagerConfig {
  std::vector<DNSUpstream> DirectUpstreams;
  std::vector<DNSUpstream> ProxyUpstreams;
  dns::CacheConfig CacheConfig;
  std::chrono::milliseconds QueryTimeout{0};  // 5 s when not positive
  int64_t PoolSize = 0;                       // 10 when not positive
  int64_t MaxUpstreamExchanges = 0;           // kMaxUpstreamExchanges when not positive
  std::string VirtualDNS;                     // an IP address
};

// The built-in configuration, the one the service runs with.
ManagerConfig DefaultManagerConfig();

// `config` with the query time-out, pool size and exchange bound defaults applied where they are not
// positive.
ManagerConfig WithManagerDefaults(ManagerConfig config);

}  // namespace zelto::dns
