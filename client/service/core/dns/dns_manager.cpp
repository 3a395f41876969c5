/*
 * Resolves DNS requests for the service, taking either an unpacked message or raw wire bytes
 * through Resolve. Resolve first tries AnswerLocally, which handles a missing question, noise and
 * cache hits, and only then asks the upstreams of the route the table gives the name. QueryRoute
 * limits concurrent upstream exchanges with exchange slots, then uses the installed dialer through
 * the member pointer in RouteWay, or the plain client pool when no dialer is installed.
 * AnswerFromUpstream turns a failure into SERVFAIL; otherwise it raises TTLs, feeds the answer's
 * addresses back into the route table, restores the asker's id and caches answers that have
 * records. The dialer is shared state, replaced under an exclusive lock and read under a shared
 * one; every counter is atomic.
 */
#include "client/service/core/dns/dns_manager.h"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/core/dns/local_replies.h"
#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/wire_codec.h"
#include "client/service/log/log.h"

namespace zelto::dns {
namespace {

// Up to this many blocking upstream queries wait at once; later ones queue.
constexpr int kUpstreamThreads = 16;
// Threads without a query for this long end, so a service without DNS traffic holds none.
constexpr std::chrono::seconds kUpstreamLinger{5};

// Falls back to a fixed IPv4 address when the configured text does not parse; the port is 53 in
// both cases.
boost::asio::ip::udp::endpoint ParseVirtualDns(const std::string& ip) {
  boost::system::error_code error;
  boost::asio::ip::address address = boost::asio::ip::make_address(ip, error);
  if (error) address = boost::asio::ip::make_address_v4("198.18.0.2");
  return {address, 53};
}

// The address texts of the A and AAAA records of the answer section, in order.
std::vector<std::string> AnswerAddresses(const ldns_pkt& reply) {
  std::vector<std::string> addresses;
  const ldns_rr_list* answers = ldns_pkt_answer(&reply);
  // A packet without an answer list yields an empty vector rather than being dereferenced.
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* record = ldns_rr_list_rr(answers, i);
    const ldns_rr_type type = ldns_rr_get_type(record);
    if ((type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(record) == 0) continue;
    const ldns_rdf* data = ldns_rr_rdf(record, 0);
    const int family = type == LDNS_RR_TYPE_A ? AF_INET : AF_INET6;
    // Rdata whose length does not match its family (4 bytes for A, 16 for AAAA) is skipped, so
    // inet_ntop never reads past it.
    if (ldns_rdf_size(data) != (family == AF_INET ? 4u : 16u)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, ldns_rdf_data(data), text, sizeof(text)) != nullptr) addresses.emplace_back(text);
  }
  return addresses;
}

// The answer packed: the upstream's own bytes given the same TTL floor and id when they hold one whole
// message, so nothing is encoded again; packed from the message otherwise; empty when that fails.
std::vector<uint8_t> PackedAnswer(const ldns_pkt& answer, std::vector<uint8_t> as_came) {
  // When the raw bytes can be adjusted in place, only their TTLs and the header's first two bytes
  // change; the id is written big-endian, so 0x1234 becomes 0x12, 0x34.
  if (RaiseTtlsInPlace(as_came, kAnswerTtlFloor)) {
    as_came[0] = static_cast<uint8_t>(ldns_pkt_id(&answer) >> 8);
    as_came[1] = static_cast<uint8_t>(ldns_pkt_id(&answer) & 0xff);
    return as_came;
  }
  // An empty vector tells callers that packing failed; they then skip caching or pack from the
  // message.
  common::Result<std::vector<uint8_t>> packed = PackMessage(answer);
  return packed ? std::move(*packed) : std::vector<uint8_t>();
}

}  // namespace

// Members initialise in declaration order, and config_ comes first, so every later initialiser
// reads the config with its defaults applied. Both pools use "udp", so PROXY also travels plain
// UDP until a dialer is installed.
DNSManager::DNSManager(ManagerConfig config, std::shared_ptr<RouteTable> routes, CleanupThreads cleanup)
    : config_(WithManagerDefaults(std::move(config))),
      routes_(std::move(routes)),
      virtual_dns_addr_(ParseVirtualDns(config_.VirtualDNS)),
      cache_(config_.CacheConfig),
      cleanup_(cache_, std::move(cleanup)),
      direct_pool_(config_.PoolSize, "udp", config_.QueryTimeout),
      proxy_pool_(config_.PoolSize, "udp", config_.QueryTimeout),
      exchange_slots_(config_.MaxUpstreamExchanges),
      upstream_threads_(kUpstreamThreads, kUpstreamLinger, "dns-upstream") {}

// The blocking upstream threads stop first, then the clean-up task, before the cache it was given
// is destroyed.
DNSManager::~DNSManager() {
  upstream_threads_.Stop();
  cleanup_.Stop();
}

void DNSManager::SetDialer(std::shared_ptr<DNSDialer> dialer) {
  {
    // QueryRoute copies the pointer under the shared lock, so a replaced dialer lives on until the
    // queries holding it finish.
    std::unique_lock lock(dialer_mu_);
    dialer_ = std::move(dialer);
  }
  log::Info("[dns-manager] dialer set");
}

std::shared_ptr<DNSDialer> DNSManager::GetDialer() const {
  std::shared_lock lock(dialer_mu_);
  return dialer_;
}

MetricsSnapshot DNSManager::GetMetrics() const {
  // Each counter is loaded separately, so one snapshot may mix counts from different moments.
  return {metrics_.TotalRequests.load(), metrics_.NoiseFiltered.load(), metrics_.CacheHits.load(),
          metrics_.UpstreamQueries.load(), metrics_.Errors.load()};
}

PacketPtr DNSManager::handleDNSRequest(const ldns_pkt& request) {
  // Borrowed for the call only, which the private loop runs to its end.
  const std::shared_ptr<const ldns_pkt> borrowed(&request, [](const ldns_pkt*) {});
  return RunBlocking(HandleDNSRequestAsync(borrowed));
}

boost::asio::awaitable<PacketPtr> DNSManager::HandleDNSRequestAsync(std::shared_ptr<const ldns_pkt> request) {
  // An empty query always yields a reply that holds a message, because neither the cache lookup
  // nor the upstream path returns only packed bytes in that case.
  Reply reply = co_await Resolve(*request, {});
  co_return std::move(reply.message);
}

boost::asio::awaitable<common::Result<std::vector<uint8_t>>> DNSManager::HandleDNSQueryAsync(
    std::span<const uint8_t> query) {
  if (std::optional<std::vector<uint8_t>> hit = AnswerPlainHit(query)) co_return std::move(*hit);
  common::Result<PacketPtr> request = UnpackQuery(query);
  if (!request) co_return request.error();
  co_return co_await AnswerUnpackedQueryAsync(**request, query);
}

boost::asio::awaitable<common::Result<std::vector<uint8_t>>> DNSManager::AnswerUnpackedQueryAsync(
    const ldns_pkt& request, std::span<const uint8_t> query) {
  Reply reply = co_await Resolve(request, query);
  // Cache hits and upstream answers for a packed asker are already packed; FORMERR and noise
  // replies hold only a message and are packed here.
  if (!reply.packed.empty()) co_return std::move(reply.packed);
  common::Result<std::vector<uint8_t>> packed = PackMessage(*reply.message);
  if (!packed) co_return common::Errorf("pack dns response: %w", packed.error());
  co_return std::move(*packed);
}

std::optional<std::vector<uint8_t>> DNSManager::AnswerPlainHit(std::span<const uint8_t> query) {
  const std::optional<WireQuestion> wire = PlainQueryQuestion(query);
  if (!wire) return std::nullopt;
  const Question question = QuestionFromWire(wire->name, wire->type);
  // Noise is left to the full path, so it is counted as filtered noise, never as a cache hit.
  if (ClassifyNoise(question) != NoiseKind::kNone) return std::nullopt;
  std::optional<std::vector<uint8_t>> hit = cache_.GetPackedInPlace(question, query);
  if (!hit) return std::nullopt;
  // Both counters are bumped here because AnswerLocally, which normally counts the request, is
  // never reached on this path.
  metrics_.TotalRequests.fetch_add(1);
  metrics_.CacheHits.fetch_add(1);
  return hit;
}

boost::asio::awaitable<DNSManager::Reply> DNSManager::Resolve(const ldns_pkt& request,
                                                              std::span<const uint8_t> query) {
  const std::optional<Question> question = FirstQuestion(request);
  // Dereferencing question below relies on a missing question always producing a FORMERR reply
  // that returns here.
  if (Reply local = AnswerLocally(request, question, query); local.made()) co_return local;
  const RouteTarget route = matchRoute(question->name);
  log::Debug("[dns-request] %s -> %s", question->name, String(route));
  // The asker's bytes go out as they are when they hold exactly the message read from them, and the
  // reply's come back as they came.
  std::vector<uint8_t> reply_bytes;
  // A query that is not exactly one whole message, or is empty, passes an empty span, so the
  // exchange packs the request itself. The exchange fills reply_bytes when it keeps the reply's
  // raw bytes.
  const WireForms forms{IsWholeMessage(query) ? query : std::span<const uint8_t>(), &reply_bytes};
  common::Result<PacketPtr> reply = co_await QueryUpstreamAsync(request, route, forms);
  // A non-empty query means the asker wants packed bytes back.
  co_return AnswerFromUpstream(request, *question, std::move(reply), !query.empty(), std::move(reply_bytes));
}

DNSManager::Reply DNSManager::AnswerLocally(const ldns_pkt& request, const std::optional<Question>& question,
                                            std::span<const uint8_t> query) {
  metrics_.TotalRequests.fetch_add(1);
  if (!question) return {MakeErrorResponse(request, LDNS_RCODE_FORMERR), {}};
  if (PacketPtr noise = TryReplyNoise(request, *question)) {
    metrics_.NoiseFiltered.fetch_add(1);
    return {std::move(noise), {}};
  }
  // A hit carries the asker's id and question, so a client that randomises letter case accepts it.
  Reply cached;
  // A message asker gets the cached message; a wire asker gets packed bytes that already carry its
  // own id and question.
  if (query.empty()) {
    cached.message = cache_.Get(request);
  } else if (std::optional<std::vector<uint8_t>> packed = cache_.GetPacked(request, *question, query)) {
    cached.packed = std::move(*packed);
  }
  if (cached.made()) metrics_.CacheHits.fetch_add(1);
  return cached;
}

DNSManager::Reply DNSManager::AnswerFromUpstream(const ldns_pkt& request, const Question& question,
                                                 common::Result<PacketPtr> reply, bool pack,
                                                 std::vector<uint8_t> reply_bytes) {
  // A failure counts as an error, not as an upstream query.
  if (!reply) {
    metrics_.Errors.fetch_add(1);
    return {MakeErrorResponse(request, LDNS_RCODE_SERVFAIL), {}};
  }
  metrics_.UpstreamQueries.fetch_add(1);
  ldns_pkt& answer = **reply;
  EnforceMinTtl(answer, kAnswerTtlFloor);
  syncIPMapping(answer, question.name);
  // The id is set before packing, so a reply repacked from the message also carries the asker's
  // id.
  ldns_pkt_set_id(&answer, ldns_pkt_id(&request));
  // Packed once, for the cache and the asker alike.
  const bool cacheable = ldns_pkt_ancount(&answer) > 0 && ldns_pkt_get_rcode(&answer) == LDNS_RCODE_NOERROR;
  std::vector<uint8_t> packed;
  // A message-only asker with an uncacheable answer causes no packing at all.
  if (cacheable || pack) packed = PackedAnswer(answer, std::move(reply_bytes));
  // If packing failed, nothing is cached, but the message is still returned.
  if (cacheable && !packed.empty()) cache_.Set(question.name, question.type, answer, packed);
  return {std::move(*reply), std::move(packed)};
}

RouteTarget DNSManager::matchRoute(std::string_view name) {
  return routes_->Match(name);
}

common::Result<PacketPtr> DNSManager::queryUpstream(const ldns_pkt& request, RouteTarget route) {
  return RunBlocking(QueryUpstreamAsync(request, route));
}

// How each route reaches its upstreams: over the dialer's UDP sockets (DIRECT) or tunnel streams
// (PROXY), and over the plain-UDP pool before a dialer is installed.
struct DNSManager::RouteWay {
  // Refers into config_, which the manager owns for its whole lifetime.
  const std::vector<DNSUpstream>& upstreams;
  ClientPool& pool;
  const char* none_configured;
  const char* via_dialer_log;
  const char* via_pool_log;
  AskWithDialer ask_with_dialer;
};

boost::asio::awaitable<common::Result<PacketPtr>> DNSManager::AskDirect(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, std::shared_ptr<DNSDialer> dialer,
    WireForms forms) {
  // The lambda holds its own copy of the dialer, keeping it alive for every dial this exchange
  // makes.
  DialFunction dial = [dialer](const std::string& address) { return dialer->DialDirectUDP(address); };
  // upstream_threads_ is passed so that exchanges that block run off the event loop.
  co_return co_await QueryWithDialerUdpAsync(request, upstreams, std::move(dial), config_.QueryTimeout,
                                             upstream_threads_, forms);
}

boost::asio::awaitable<common::Result<PacketPtr>> DNSManager::AskProxy(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, std::shared_ptr<DNSDialer> dialer,
    WireForms forms) {
  // Unlike DIRECT, no thread pool is passed, because the streams wait on the caller's loop.
  StreamDialFunction dial = [dialer](const std::string& address) { return dialer->DialProxyTCP(address); };
  co_return co_await QueryWithDialerTcpAsync(request, upstreams, std::move(dial), config_.QueryTimeout,
                                             forms);
}

boost::asio::awaitable<common::Result<PacketPtr>> DNSManager::QueryUpstreamAsync(const ldns_pkt& request,
                                                                                 RouteTarget route,
                                                                                 WireForms forms) {
  switch (route) {
    case RouteTarget::Direct:
      co_return co_await QueryRoute(
          request,
          RouteWay{config_.DirectUpstreams, direct_pool_, "no direct upstream configured",
                   "[dns-query] DIRECT/UDP %s via dialer", "[dns-query] DIRECT/UDP %s via pool (no dialer)",
                   &DNSManager::AskDirect},
          forms);
    case RouteTarget::Proxy:
      co_return co_await QueryRoute(
          request,
          RouteWay{config_.ProxyUpstreams, proxy_pool_, "no proxy upstream configured",
                   "[dns-query] PROXY/TCP %s via dialer", "[dns-query] PROXY/UDP %s via pool (no dialer)",
                   &DNSManager::AskProxy},
          forms);
    case RouteTarget::Reject:
      // REFUSED is returned as a success, so AnswerFromUpstream counts it as an upstream query; it
      // has no answer records, so it is never cached.
      co_return MakeErrorResponse(request, LDNS_RCODE_REFUSED);
  }
  // Reached only for a value outside the handled enumerators.
  co_return common::Errorf("unknown route: %v", String(route));
}

boost::asio::awaitable<common::Result<PacketPtr>> DNSManager::QueryRoute(const ldns_pkt& request,
                                                                         RouteWay way, WireForms forms) {
  // An empty upstream list fails before a slot is taken.
  if (way.upstreams.empty()) co_return common::Error(way.none_configured);
  // An empty question stands in when there is none, so the log lines below always have a name.
  const std::string name = FirstQuestion(request).value_or(Question{}).name;
  // Past the bound no socket or stream is opened: the query fails at once (SERVFAIL) rather than waiting.
  const std::optional<ExchangeSlots::Slot> slot = exchange_slots_.TryTake();
  if (!slot) {
    log::Debug("[dns-query] %s: too many upstream queries in flight", name);
    co_return common::Error("too many upstream queries in flight");
  }
  // Read once: a dialer installed meanwhile serves the next query, not this one.
  if (std::shared_ptr<DNSDialer> dialer = GetDialer()) {
    log::Debug(way.via_dialer_log, name);
    // Calls AskDirect or AskProxy on this manager through the member pointer.
    co_return co_await (this->*way.ask_with_dialer)(request, way.upstreams, std::move(dialer), forms);
  }
  log::Debug(way.via_pool_log, name);
  co_return co_await QueryWithPoolAsync(request, way.upstreams, way.pool, forms);
}

void DNSManager::syncIPMapping(const ldns_pkt& reply, std::string_view name) {
  const std::vector<std::string> addresses = AnswerAddresses(reply);
  if (addresses.empty()) return;
  // The name is matched again; every route other than Direct, Reject included, records its
  // addresses as proxy addresses.
  const RouteTarget route = matchRoute(name);
  for (const std::string& address : addresses) {
    // Each address is passed as its own one-element span, so two A records make two calls.
    const std::span<const std::string> one(&address, 1);
    if (route == RouteTarget::Direct) {
      routes_->AddDirectIp(name, one);
    } else {
      routes_->AddProxyIp(one);
    }
  }
}

}  // namespace zelto::dns
