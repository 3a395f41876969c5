/*
 * Supplies the built-in manager configuration and fills in the defaulted fields of a given one.
 * Both use the same fallbacks for the time-out, the pool size, the exchange bound and the virtual
 * resolver.
 */
#include "client/service/core/dns/manager_config.h"

namespace zelto::dns {

namespace {
constexpr int64_t kDefaultPoolSize = 10;
}  // namespace

ManagerConfig DefaultManagerConfig() {
  ManagerConfig config;
  config.DirectUpstreams = DefaultDirectUpstreams();
  config.ProxyUpstreams = DefaultProxyUpstreams();
  config.CacheConfig.MaxEntries = 5000;
  config.CacheConfig.MinTTL = std::chrono::seconds(3600);
  config.CacheConfig.MaxTTL = std::chrono::seconds(14400);
  config.QueryTimeout = kQueryTimeout;
  config.PoolSize = kDefaultPoolSize;
  config.MaxUpstreamExchanges = kMaxUpstreamExchanges;
  config.VirtualDNS = "198.18.0.2";
  return config;
}

// Upstream lists and cache bounds are returned as given, and only the four scalar fields are
// replaced; for example, a PoolSize of -3 becomes 10.
ManagerConfig WithManagerDefaults(ManagerConfig config) {
  if (config.QueryTimeout <= std::chrono::milliseconds::zero()) config.QueryTimeout = kQueryTimeout;
  if (config.PoolSize <= 0) config.PoolSize = kDefaultPoolSize;
  if (config.MaxUpstreamExchanges <= 0) config.MaxUpstreamExchanges = kMaxUpstreamExchanges;
  if (config.VirtualDNS.empty()) config.VirtualDNS = "198.18.0.2";
  return config;
}

}  // namespace zelto::dns
