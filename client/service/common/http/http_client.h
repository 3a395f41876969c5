// The service's outbound HTTP/1.1 client (cloud API, downloads, speed test, carrier look-ups), on Beast
// over Asio TCP or an OpenSSL stream. Calls are synchronous: they belong on the blocking pool, never on a
// network-pool thread. Each connection owns a small io_context that the calling thread runs for the
// duration of its request, so no thread is started and a pooled connection moves freely between callers.
//
//   HttpClient client({.limits = {.total = 30s, .connect = 30s}});
//   auto answer = client.Do({.url = "https://example.org/list.txt"});
//   if (answer && answer->status == 200) Use(answer->body);
//
// TLS peers are verified (chain and host name) against the system's roots unless the options name other
// authorities. Errors carry ErrorKind::kTimeout for a passed limit, and the answer's status once its head
// has arrived (a body cut short is "failed to read", one that never started "failed to connect").
//
// A request on a kept connection that turns out closed before any answer goes again once on a new
// connection, but only when none of it was written or its method is idempotent: a POST that reached the
// server is never made twice.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::common::http {

struct Header {
  std::string name{};
  std::string value{};
};

// Called with each new socket and the address it is about to connect to; an error fails the request.
using SocketSetup = std::function<Status(int fd, const boost::asio::ip::address& target)>;

// Called with the body bytes received and sent so far, after every chunk and at least every 250 ms;
// false ends the request, which then reports `stopped`.
using Progress = std::function<bool(std::uint64_t received, std::uint64_t sent)>;

struct Limits {
  std::chrono::milliseconds total{std::chrono::seconds(30)};    // the whole request, redirects included
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // each connection's set-up, TLS included
};

// Whom a TLS peer must be vouched for by. All empty: the system's roots.
struct Trust {
  std::string ca_pem{};   // PEM text of the authorities
  std::string ca_file{};  // a PEM file of authorities
  std::string ca_path{};  // a folder of hashed certificates
  bool operator==(const Trust&) const = default;
};

// A name connected at a fixed address instead of being looked up (for one host and port).
struct PinnedAddress {
  std::string host{};
  std::uint16_t port = 0;
  boost::asio::ip::address address{};
};

struct ClientOptions {
  Limits limits{};
  Trust trust{};
  int max_redirects = 0;            // 0: a redirect is returned as the answer
  bool allow_https_to_http = true;  // whether a redirect may leave TLS
  std::string accept_encoding{};    // sent as Accept-Encoding ("gzip", "gzip, deflate") and undone
  std::string user_agent{};         // no User-Agent field when empty
  std::chrono::seconds tcp_keepalive{30};
  SocketSetup socket_setup{};
  // Connections kept open for later requests of the same origin, and for how long an idle one stays.
  std::size_t idle_connections = 0;
  std::chrono::seconds max_idle{90};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  // Sent with its length when `has_body` (or for methods other than GET/HEAD/DELETE/OPTIONS/TRACE); the
  // caller keeps it alive for the call. Written in chunks, each reported to `progress`.
  std::string_view body{};
  bool has_body = false;
  std::size_t max_body = std::numeric_limits<std::size_t>::max();  // of the collected (decoded) body
  // When set, body bytes go here (decoded) instead of into the answer; its error ends the request and is
  // returned as it is. `on_head` runs once the final answer's head is in.
  std::function<Status(std::string_view)> on_body{};
  std::function<Status(int status)> on_head{};
  Progress progress{};
  std::stop_token stop{};  // a request for stop ends the request like a false from `progress`
  std::vector<PinnedAddress> pinned{};
  std::optional<Limits> limits{};  // this request's own, instead of the client's
};

struct Response {
  int status = 0;
  std::vector<Header> headers{};
  std::string body{};
  std::string url{};     // where the answer came from, after redirects
  bool stopped = false;  // `progress` or `stop` ended the request; status and body are what arrived
  bool reused = false;   // the connection had carried an earlier request

  // The first field of that name (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

class HttpConnection;
struct HttpUrl;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> Do(const Request& request);

  const ClientOptions& options() const { return options_; }

  struct Exchange;

 private:
  Result<Response> DoOnce(const Request& request, Exchange& exchange, const HttpUrl& url);
  std::unique_ptr<HttpConnection> TakeIdle(const std::string& origin);
  void KeepIdle(std::unique_ptr<HttpConnection> connection);

  const ClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpConnection>> idle_;
};

// True for an HTTP token (RFC 9110: one or more of the characters !#$%&'*+-.^_`|~, digits, letters), as
// methods and field names are.
bool IsToken(std::string_view text);

// One request with a client made for it: no connection outlives the call.
Result<Response> Fetch(const Request& request, ClientOptions options = {});

// The end of every outbound request of the process, in flight or made later, whoever made it: the service's
// stop must not wait for a peer that does not answer. Such a request fails with "request ended: the service
// is stopping". The service's run installs one (common::Installation) for as long as it serves, the flush of
// error reports at exit included, so that those give up at once; with none installed, requests run to their
// own limits.
class OutboundRequests {
 public:
  // Ends them all, now and for good.
  void End() { stop_.request_stop(); }
  std::stop_token Stop() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
};

// The installed OutboundRequests' stop, for waits between requests that must end with them; an empty token
// when none is installed (commands and tests).
std::stop_token OutboundRequestsStop();

// What the service's plain downloads (rule lists, the GeoIP database, entry records) ask for: the limits
// given and up to 10 redirects.
ClientOptions DownloadOptions(Limits limits);

}  // namespace zelto::common::http
