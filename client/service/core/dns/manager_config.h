// The DNS manager's configuration: the upstreams of each route, the cache bounds, the query time-out, the
// size of the fall-back client pools and the virtual resolver's address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/service/core/dns/dns_cache.h"
#include "client/service/core/dns/upstream_exchange.h"

namespace zelto::dns {

struct ManagerConfig {
  std::vector<DNSUpstream> DirectUpstreams;
  std::vector<DNSUpstream> ProxyUpstreams;
  dns::CacheConfig CacheConfig;
  std::chrono::milliseconds QueryTimeout{0};  // 5 s when not positive
  int64_t PoolSize = 0;                       // 10 when not positive
  std::string VirtualDNS;                     // an IP address
};

// The built-in configuration, the one the service runs with.
ManagerConfig DefaultManagerConfig();

// `config` with the query time-out and pool size defaults applied where they are not positive.
ManagerConfig WithManagerDefaults(ManagerConfig config);

}  // namespace zelto::dns
