/*
 * Carries out the speed test's HTTP requests. TransferContext holds what every request of one test
 * shares: the per-request limit, the whole test's deadline and the stop token. For a direct test
 * it also keeps a host-to-address cache, filled by asking the direct DNS upstreams over sockets
 * bound to the physical interface. Each HttpSession wraps one HTTP client, and Perform checks the
 * context's remaining time and pins any resolved address. It then builds the request from a Sink
 * that says whether the body is kept, dropped or replaced by an upload. The answer maps to true,
 * to false when the request was stopped, or to an error for any status but 200.
 */
#include "client/service/core/speedtest/http_session.h"

#include <ldns/ldns.h>

#include "client/service/common/format.h"
#include "client/service/common/http/http_url.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/upstream_exchange.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dial/http_binding.h"

namespace zelto::speedtest {
namespace {

using common::Error;
using common::Errorf;
using common::Result;

// Idle connections are dropped after this long, as the direct client's transport does.
constexpr std::chrono::seconds kMaxIdle{90};
constexpr std::size_t kIdleConnections = 10;
constexpr int kMaxRedirects = 10;

// The first IPv4 address of `name`, asked of the direct upstreams over sockets bound to the physical
// interface.
Result<std::string> ResolveDirect(const std::string& name) {
  // A name ldns cannot turn into a domain name fails before any socket is opened.
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  if (owner == nullptr) return Errorf("invalid host name %q", name);
  // An A query with recursion desired; its random id is set before sending.
  dns::PacketPtr query(ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return Errorf("invalid host name %q", name);
  ldns_pkt_set_random_id(query.get());
  // Every UDP socket to an upstream goes through the default dialer's control hook: an IPv4 target
  // is passed along as an address, any other family passes none.
  dns::PlainSocketDialer dialer([](int fd, const sockaddr& target) -> common::Status {
    if (target.sa_family != AF_INET) return tun::DefaultDialer().Control(fd, std::nullopt);
    const auto& in = reinterpret_cast<const sockaddr_in&>(target);
    // sin_addr holds the address in network byte order; ntohl turns it into the host-order integer
    // that address_v4 takes.
    return tun::DefaultDialer().Control(fd, boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
  });
  auto reply =
      dns::QueryWithDialerUdp(*query, dns::DefaultDirectUpstreams(),
                              [&dialer](const std::string& address) { return dialer.DialUdp(address); });
  if (!reply) return Errorf("lookup %s: %w", name, reply.error());
  const ldns_rr_list* answers = ldns_pkt_answer(reply->get());
  // Takes the first A record that has data and skips records of other types; an empty or absent
  // answer section falls through to the error.
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
    // ldns_rdf2str allocates the text, so it is freed right after being copied; a null result
    // counts as no address.
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    std::string address = text != nullptr ? text : "";
    free(text);
    if (!address.empty()) return address;
  }
  return Errorf("lookup %s: no addresses found", name);
}

// What a request made or ended after the test's stop answers.
Error StoppedError() {
  return Error("speed test stopped");
}

}  // namespace

Result<std::chrono::milliseconds> TransferContext::RequestLimit() const {
  // The stop is checked first, so a stopped test reports the stop even after its time has run out.
  if (stop_.stop_requested()) return StoppedError();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  // Example: with 45 s left and a 60 s request limit the request gets 45 s; at zero or less it
  // fails as a timeout.
  if (left.count() <= 0) return Error("speed test time limit reached").WithTimeout();
  return std::min(left, request_limit_);
}

Result<std::optional<common::http::PinnedAddress>> TransferContext::ResolveEntry(const std::string& url) {
  // Only a direct context resolves names itself; otherwise no address is pinned.
  if (!direct_) return std::optional<common::http::PinnedAddress>();
  auto parts = common::http::ParseHttpUrl(url);
  if (!parts) return parts.error();
  // An address literal needs no lookup.
  if (common::http::IsAddressLiteral(parts->host)) return std::optional<common::http::PinnedAddress>();
  std::string address;
  {
    // The lock covers only the cache read and write, not the lookup, so sessions on other threads
    // are not held up; two may resolve the same host, and the later write stands.
    std::lock_guard lock(mu_);
    if (auto it = resolved_.find(parts->host); it != resolved_.end()) address = it->second;
  }
  if (address.empty()) {
    auto found = ResolveDirect(parts->host);
    if (!found) return found.error();
    address = *found;
    std::lock_guard lock(mu_);
    resolved_[parts->host] = address;
  }
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return Errorf("lookup %s: invalid address %q", parts->host, address);
  // The pin carries the URL's host and port with the resolved address.
  return std::optional(common::http::PinnedAddress{parts->host, parts->port, parsed});
}

struct HttpSession::Sink {
  std::string* body = nullptr;  // kept when set, else counted and dropped
  // The largest body kept; it is used only when `body` is set.
  size_t max_body = 0;
  // When set, the request is a POST of this text.
  const std::string* upload = nullptr;
};

// A direct context gives the client a socket setup bound to the physical interface; otherwise it
// gets none.
HttpSession::HttpSession(TransferContext& context)
    : context_(context),
      client_({.max_redirects = kMaxRedirects,
               .socket_setup = context.direct() ? tun::PhysicalInterfaceSocketSetup() : nullptr,
               .idle_connections = kIdleConnections,
               .max_idle = kMaxIdle}) {}

HttpSession::~HttpSession() = default;

Result<bool> HttpSession::Perform(const std::string& url, Sink& sink, const TransferWatch* watch) {
  // The limit is recomputed for each request, so later requests of a long sequence get less time
  // as the deadline nears.
  auto limit = context_.RequestLimit();
  if (!limit) return limit.error();
  auto entry = context_.ResolveEntry(url);
  if (!entry) return entry.error();
  // The session keeps the last pinned address; a later entry of none does not clear it.
  if (*entry) pinned_ = *entry;

  common::http::Request request{.url = url,
                                .limits = common::http::Limits{.total = *limit, .connect = *limit}};
  request.stop = context_.stop();
  if (pinned_) request.pinned.push_back(*pinned_);
  if (sink.upload != nullptr) {
    request.method = "POST";
    request.body = *sink.upload;
    request.has_body = true;
  }
  if (sink.body != nullptr) {
    request.max_body = sink.max_body;
  } else {
    request.on_body = [](std::string_view) { return common::Status(); };  // counted, not kept
  }
  if (watch != nullptr) {
    // The watch's false return tells the client to stop the transfer; the counts are passed on as
    // signed 64-bit values.
    request.progress = [watch](std::uint64_t received, std::uint64_t sent) {
      return watch->keep_going(static_cast<std::int64_t>(received), static_cast<std::int64_t>(sent));
    };
  }

  auto answer = client_.Do(request);
  if (!answer) return answer.error();
  // A stopped answer is false, not an error, whether the watch or the stop token ended it.
  if (answer->stopped) return false;
  if (answer->status != 200) {
    // Any other status is an error that carries the status.
    return Errorf("%s answered status %d", url, answer->status).WithHttpStatus(answer->status);
  }
  if (sink.body != nullptr) *sink.body = std::move(answer->body);
  return true;
}

Result<std::string> HttpSession::Get(const std::string& url, size_t max_body) {
  std::string body;
  Sink sink{.body = &body, .max_body = max_body};
  auto done = Perform(url, sink, nullptr);
  if (!done) return done.error();
  // Nothing but a stop ends a request without a watch early; its empty body is no answer.
  if (!*done) return StoppedError();
  return body;
}

Result<bool> HttpSession::Download(const std::string& url, const TransferWatch& watch) {
  // A default Sink keeps no body and uploads nothing, so Perform drops each chunk as it arrives.
  Sink sink;
  return Perform(url, sink, &watch);
}

Result<bool> HttpSession::Upload(const std::string& url, const std::string& body,
                                 const TransferWatch& watch) {
  Sink sink{.upload = &body};
  return Perform(url, sink, &watch);
}

}  // namespace zelto::speedtest
