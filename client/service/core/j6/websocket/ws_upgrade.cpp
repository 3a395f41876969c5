/*
 * Performs the client side of the WebSocket upgrade on an already connected TCP socket, plain or
 * TLS. websocketUpgrade wraps the socket, names the server for certificate checks and arms a
 * watchdog that closes the socket at one deadline covering TLS and HTTP together. For TLS it first
 * runs the TLS handshake. Handshake then writes the GET request with the WebSocket, J6 and
 * credential headers and reads the answer's header. Finish turns the outcome into an adapter,
 * which keeps any bytes read past the header, or into an error, reporting 401 and 402 to the auth
 * callback.
 */
#include "client/service/core/j6/websocket/ws_upgrade.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/config/token.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/websocket/ca_pool.h"
#include "client/service/core/j6/websocket/watchdog.h"
#include "client/service/core/j6/websocket/ws_handshake.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
// as_tuple makes each awaited operation return its error code instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* kPath = "/j6v3";
constexpr const char* kUserAgent = "J6-Client/1.0";
// This is the only offer made; CheckUpgradeAnswer accepts compression only if both parameters come
// back.
constexpr const char* kDeflateOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// Reads the stored values on each call rather than keeping copies.
class Stored final : public J6Credentials {
 public:
  std::string Token() const override { return config::GetJ6Token(); }
  std::string UDID() const override { return config::GetJ6UDID(); }
};

// The server name of the URL checked against the certificate: an IP literal as an address, any other
// text as a DNS name, which also goes out as SNI.
common::Status NameServer(SSL* ssl, const std::string& name) {
  boost::system::error_code ec;
  // Succeeds only for an IPv4 or IPv6 literal.
  asio::ip::make_address(name, ec);
  if (!ec) {
    // For an IP, the certificate is matched on its addresses and no SNI is sent.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return common::Error("tls: invalid server address");
    }
    return {};
  }
  if (SSL_set1_host(ssl, name.c_str()) != 1) return common::Error("tls: invalid server name");
  // An empty name sets no SNI.
  if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return common::Error("tls: invalid server name");
  }
  return {};
}

// The J6 headers of the upgrade request, names in canonical form.
void SetJ6Headers(http::request<http::empty_body>& req, const UpgradeSettings& settings,
                  const std::string& sessionID, bool verifiedTLS) {
  const std::string& prefix = settings.logPrefix;
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::sec_websocket_extensions, kDeflateOffer);
  if (!sessionID.empty()) req.set("X-J6-Session-Id", sessionID);
  const TunnelURL& url = settings.url;
  // A user part wins over the token and is sent even over plain ws; a missing password leaves
  // nothing after the colon.
  if (url.HasUser && !url.User.empty()) {
    req.set(http::field::authorization, "Basic " + Base64(url.User + ":" + url.Password.value_or("")));
    log::Trace("%s websocketUpgrade: Using Basic Auth header for self-hosted slave (user: %d characters)",
               prefix, url.User.size());
    return;
  }
  if (!verifiedTLS) {
    log::Trace("%s websocketUpgrade: No auth - token headers are sent over verified TLS only", prefix);
    return;
  }
  const std::string token = settings.credentials->Token();
  const std::string udid = settings.credentials->UDID();
  // Both values are needed; with either empty, the request carries no credential.
  if (token.empty() || udid.empty()) {
    log::Trace("%s websocketUpgrade: No auth - token=%v udid=%v", prefix, !token.empty(), !udid.empty());
    return;
  }
  req.set("X-J6-Token", token);
  req.set("X-J6-Udid", udid);
  log::Trace(
      "%s websocketUpgrade: X-J6-Token + X-J6-UDID headers set: token=%d characters udid=%d characters",
      prefix, token.size(), udid.size());
}

void CloseQuietly(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

struct HandshakeOutcome {
  boost::system::error_code ec;
  int status = 0;  // 0: no answer
  bool timed_out = false;
  UpgradeCheck check;
  // Bytes the parser buffered past the header, such as a first frame in the same read; the adapter
  // gets them so they are not lost.
  std::vector<std::byte> received;       // what followed the answer
  // Set only when key generation fails, before anything is written.
  std::optional<common::Error> failure;  // before anything was sent
};

// The HTTP part of the upgrade, within the handshake deadline that `guard` already holds.
template <class Stream>
asio::awaitable<HandshakeOutcome> Handshake(Stream& stream, const UpgradeSettings& settings,
                                            const std::string& sessionID, bool verifiedTLS,
                                            const Watchdog& guard) {
  HandshakeOutcome outcome;
  auto key = NewWebSocketKey();
  if (!key) {
    outcome.failure = key.error();
    co_return outcome;
  }
  // Version 11 is HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, kPath, 11};
  req.set(http::field::host, settings.url.Host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, *key);
  req.set(http::field::sec_websocket_version, "13");
  SetJ6Headers(req, settings, sessionID, verifiedTLS);
  auto [write_ec, written] = co_await http::async_write(stream, req, kNoThrow);
  if (write_ec) {
    outcome.ec = write_ec;
    // Fired tells a write error caused by the watchdog closing the socket from an ordinary
    // failure.
    outcome.timed_out = guard.Fired();
    co_return outcome;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  outcome.ec = read_ec;
  outcome.timed_out = guard.Fired();
  if (read_ec) co_return outcome;
  outcome.status = parser.get().result_int();
  // Reached only after a clean read; on a read error, check keeps its kRejected default.
  outcome.check = CheckUpgradeAnswer(parser.get().base(), *key);
  const auto* rest = static_cast<const std::byte*>(buffer.data().data());
  outcome.received.assign(rest, rest + buffer.size());
  co_return outcome;
}

// Precedence: local failure, then transport error (a timeout if the watchdog fired), then bad
// deflate; otherwise a refused answer, such as a 401, carrying its status.
common::Error HandshakeError(const HandshakeOutcome& outcome) {
  if (outcome.failure) return *outcome.failure;
  if (outcome.ec) return ErrorFromAsio(outcome.ec, outcome.timed_out);
  if (outcome.check.answer == UpgradeAnswer::kBadDeflate) {
    return common::Error("websocket: invalid compression negotiation");
  }
  return common::Error("websocket: bad handshake").WithHttpStatus(outcome.status);
}

template <class Stream>
asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> Finish(Stream stream,
                                                                   const UpgradeSettings& settings,
                                                                   HandshakeOutcome outcome) {
  const std::string& prefix = settings.logPrefix;
  // A refusal such as 401 has no ec, but its check is not kAccepted.
  if (outcome.failure || outcome.ec || outcome.check.answer != UpgradeAnswer::kAccepted) {
    // Only these two statuses trigger the callback; other refusals just fail.
    if (outcome.status == 401 || outcome.status == 402)
      settings.reports.triggerAuthErrorCallback(outcome.status);
    common::Error error = HandshakeError(outcome);
    log::Error("%s websocketUpgrade: Dial failed (status=%d): %v", prefix, outcome.status, error);
    co_return error;
  }
  log::Trace("%s websocketUpgrade: success (status=%d)", prefix, outcome.status);
  UpgradedConnection<Stream> conn{std::move(stream), std::move(outcome.received), outcome.check.compressed};
  co_return newWSAdapter(std::move(conn), settings.clock, settings.ws);
}

}  // namespace

std::shared_ptr<const J6Credentials> StoredCredentials() {
  // One shared instance serves every UpgradeSettings that keeps the default.
  static const auto stored = std::make_shared<const Stored>();
  return stored;
}

asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> websocketUpgrade(asio::ip::tcp::socket socket,
                                                                             const UpgradeSettings& settings,
                                                                             std::string sessionID) {
  const TunnelURL& url = settings.url;
  const bool useTLS = url.UseTLS();
  const std::string serverName = url.Hostname();
  log::Trace("%s websocketUpgrade: %s (TLS=%v, SNI=%s, sessionID=%s)", settings.logPrefix,
             std::string(useTLS ? "wss://" : "ws://") + url.Host + kPath, useTLS, serverName, sessionID);
  const auto strand = socket.get_executor();
  // Taken once, before TLS, so time spent in TLS shortens what the HTTP part has left.
  const auto deadline = settings.clock->Now() + settings.handshake_timeout;

  if (!useTLS) {
    PlainStream stream(std::move(socket));
    // The callback refers to this local stream, so Stop runs before the stream is moved into
    // Finish.
    Watchdog guard(strand, settings.clock, [&stream] { CloseQuietly(beast::get_lowest_layer(stream)); });
    guard.Set(deadline);
    HandshakeOutcome outcome = co_await Handshake(stream, settings, sessionID, false, guard);
    guard.Stop();
    co_return co_await Finish(std::move(stream), settings, std::move(outcome));
  }

  TLSStream stream(std::move(socket), common::Owned<TunnelTrust>::Get().TLSContext());
  // A name the TLS layer cannot take fails here, before any handshake or watchdog.
  if (auto named = NameServer(stream.next_layer().native_handle(), serverName); !named) {
    log::Error("%s websocketUpgrade: Dial failed (status=%d): %v", settings.logPrefix, 0, named.error());
    co_return named.error();
  }
  Watchdog guard(strand, settings.clock, [&stream] { CloseQuietly(beast::get_lowest_layer(stream)); });
  guard.Set(deadline);
  auto [tls_ec] = co_await stream.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
  HandshakeOutcome outcome;
  if (tls_ec) {
    outcome.ec = tls_ec;
    // A TLS failure, such as "certificate verify failed", skips the HTTP part, so Finish sees ec
    // with status 0.
    outcome.timed_out = guard.Fired();
  } else {
    outcome = co_await Handshake(stream, settings, sessionID, true, guard);
  }
  guard.Stop();
  co_return co_await Finish(std::move(stream), settings, std::move(outcome));
}

}  // namespace zelto::j6
