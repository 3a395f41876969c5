// The service's own resolver behind the virtual DNS address: answers noise itself, serves repeats from
// its cache, asks the upstreams of the route the rule set gives a name (or refuses it), raises the
// answer's TTLs, teaches the rule set the answer's addresses and caches the answer.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/dns/client_pool.h"
#include "client/service/core/dns/dns_cache.h"
#include "client/service/core/dns/dns_dialer.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/exchange_slots.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/route_target.h"
#include "client/service/core/dns/upstream_exchange.h"

namespace zelto::dns {

// Every TTL of an upstream answer is raised to at least this many seconds.
constexpr uint32_t kAnswerTtlFloor = 3600;

// The counters the metrics document reads; each is changed only by atomic addition.
struct Metrics {
  std::atomic<int64_t> TotalRequests{0};
  std::atomic<int64_t> NoiseFiltered{0};
  std::atomic<int64_t> CacheHits{0};
  std::atomic<int64_t> UpstreamQueries{0};
  std::atomic<int64_t> Errors{0};
};

// A copy of the counters, each read on its own.
struct MetricsSnapshot {
  int64_t TotalRequests = 0;
  int64_t NoiseFiltered = 0;
  int64_t CacheHits = 0;
  int64_t UpstreamQueries = 0;
  int64_t Errors = 0;
};

class DNSManager {
 public:
  // Applies the defaults to `config`, builds the cache and both client pools and starts the cache's
  // clean-up task on `cleanup`. No dialer is installed yet.
  DNSManager(ManagerConfig config, std::shared_ptr<RouteTable> routes, CleanupThreads cleanup);
  // Waits for resolutions in progress and stops the clean-up task.
  ~DNSManager();
  DNSManager(const DNSManager&) = delete;
  DNSManager& operator=(const DNSManager&) = delete;

  // Installs the dialer, replacing any earlier one.
  void SetDialer(std::shared_ptr<DNSDialer> dialer);
  // The dialer, or nothing before the first SetDialer.
  std::shared_ptr<DNSDialer> GetDialer() const;

  // The reply to `request`; never fails (a failed resolution answers SERVFAIL). Blocks while an upstream
  // is asked, so it must not run on an event loop thread.
  PacketPtr handleDNSRequest(const ldns_pkt& request);
  // The same for an event loop: UDP exchanges and tunnel streams wait on the caller's executor; only a
  // DIRECT connection without a socket runs on the manager's own threads meanwhile.
  boost::asio::awaitable<PacketPtr> HandleDNSRequestAsync(std::shared_ptr<const ldns_pkt> request);
  // The same for a query as it came off the wire, answered packed: a cache hit is the stored reply's
  // bytes with the asker's id and question, nothing unpacked or packed again, and a whole message goes
  // to the upstream as it came; a query carrying a TSIG record is refused. `query` stays the caller's and
  // must outlive the call. Errors: "unpack dns request: %w", "pack dns response: %w".
  boost::asio::awaitable<common::Result<std::vector<uint8_t>>> HandleDNSQueryAsync(
      std::span<const uint8_t> query);
  // The answer to a plain query (PlainQueryQuestion) that the cache holds, read straight off the wire and
  // counted as the full steps count it; nothing for every other query, which then takes those steps. A
  // plain query holds no TSIG record, so a signed one never answers here.
  // Waits for nothing, so any thread may ask it, the one that read the query included.
  std::optional<std::vector<uint8_t>> AnswerPlainHit(std::span<const uint8_t> query);
  // The steps of HandleDNSQueryAsync after the cache, for `request` unpacked from `query` by UnpackQuery
  // (wire_codec.h), which refuses a signed query.
  boost::asio::awaitable<common::Result<std::vector<uint8_t>>> AnswerUnpackedQueryAsync(
      const ldns_pkt& request, std::span<const uint8_t> query);

  RouteTarget matchRoute(std::string_view name);
  common::Result<PacketPtr> queryUpstream(const ldns_pkt& request, RouteTarget route);
  // `forms`: the request's packed forms (upstream_exchange.h).
  boost::asio::awaitable<common::Result<PacketPtr>> QueryUpstreamAsync(const ldns_pkt& request,
                                                                       RouteTarget route,
                                                                       WireForms forms = {});

  // UDP address of the virtual resolver, port 53.
  const boost::asio::ip::udp::endpoint& virtualDNSAddr() const { return virtual_dns_addr_; }
  const ManagerConfig& config() const { return config_; }
  MetricsSnapshot GetMetrics() const;
  CacheStats GetCacheStats() const { return cache_.GetCacheStats(); }
  // Upstream exchanges in flight now.
  int64_t UpstreamExchangesInFlight() const { return exchange_slots_.InUse(); }

 private:
  // A reply as made: the message, or only its packed form (a cache hit for a packed query), or both
  // when it was packed on the way (for the cache, or because the asker wants it packed).
  struct Reply {
    PacketPtr message;
    std::vector<uint8_t> packed;
    bool made() const { return message != nullptr || !packed.empty(); }
  };
  // The steps every request takes; `query` is the request as it came when the asker wants the reply
  // packed, empty otherwise.
  boost::asio::awaitable<Reply> Resolve(const ldns_pkt& request, std::span<const uint8_t> query);
  // Counts the request and answers what needs no upstream (FORMERR, noise, cache); nothing otherwise.
  Reply AnswerLocally(const ldns_pkt& request, const std::optional<Question>& question,
                      std::span<const uint8_t> query);
  // The steps after the upstream query: TTL floor, learning and caching. `reply_bytes`: the reply as it
  // came, when the exchange kept it.
  Reply AnswerFromUpstream(const ldns_pkt& request, const Question& question, common::Result<PacketPtr> reply,
                           bool pack, std::vector<uint8_t> reply_bytes);
  struct RouteWay;
  using AskWithDialer = boost::asio::awaitable<common::Result<PacketPtr>> (DNSManager::*)(
      const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, std::shared_ptr<DNSDialer> dialer,
      WireForms forms);
  // DIRECT over the dialer's datagram sockets; PROXY over its tunnel streams, on the caller's loop.
  boost::asio::awaitable<common::Result<PacketPtr>> AskDirect(const ldns_pkt& request,
                                                              const std::vector<DNSUpstream>& upstreams,
                                                              std::shared_ptr<DNSDialer> dialer,
                                                              WireForms forms);
  boost::asio::awaitable<common::Result<PacketPtr>> AskProxy(const ldns_pkt& request,
                                                             const std::vector<DNSUpstream>& upstreams,
                                                             std::shared_ptr<DNSDialer> dialer,
                                                             WireForms forms);
  boost::asio::awaitable<common::Result<PacketPtr>> QueryRoute(const ldns_pkt& request, RouteWay way,
                                                               WireForms forms);
  void syncIPMapping(const ldns_pkt& reply, std::string_view name);

  const ManagerConfig config_;
  const std::shared_ptr<RouteTable> routes_;
  const boost::asio::ip::udp::endpoint virtual_dns_addr_;
  DNSCache cache_;
  CleanupTask cleanup_;
  ClientPool direct_pool_;
  ClientPool proxy_pool_;
  ExchangeSlots exchange_slots_;  // every upstream exchange, whichever route and way
  mutable std::shared_mutex dialer_mu_;
  std::shared_ptr<DNSDialer> dialer_;
  Metrics metrics_;
  // Exchanges that block (DIRECT connections without a socket) run here rather than on an event loop.
  common::BlockingPool upstream_threads_;
};

}  // namespace zelto::dns
