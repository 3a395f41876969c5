/*
 * Performs the client side of the WebSocket upgrade on a connected TCP socket, optionally after
 * TLS, and hands the finished stream to newWSAdapter. websocketUpgrade builds the stream and, for
 * TLS, names the server for verification. It then sets compression, timeouts, fragmenting and the
 * header decorator. The TLS and HTTP handshakes run under one Watchdog deadline that closes the
 * socket when it fires. Handshake packs the error code, HTTP status, time-out flag and compression
 * check into a HandshakeOutcome. Finish turns a failure into an error, reporting 401 and 402 to
 * the auth callback, or turns success into an adapter.
 */
#include "client/service/core/j6/ws_upgrade.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/config/token.h"
#include "client/service/core/j6/ca_pool.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/tunnel_callbacks.h"
#include "client/service/core/j6/watchdog.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* kPath = "/j6v3";
constexpr const char* kUserAgent = "J6-Client/1.0";
constexpr const char* kDeflateOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
// With auto_fragment on, each frame the client sends carries at most this many payload bytes.
constexpr std::size_t kWriteBufferBytes = 4096;  // payload bytes per frame the client sends
constexpr int kDeflateLevel = 1;                 // fastest
// The largest: a whole 32 KiB frame makes one deflate block, and the large hash table keeps the
// matcher from chasing false candidates in incompressible data. Beast's default (4) ends a block every
// 1023 symbols, and building the Huffman trees of so many blocks costs far more than the matching.
// Costs about 384 KiB per path.
constexpr int kDeflateMemLevel = 9;

// Reads the configuration on every call, so each upgrade sends the current token and UDID.
class Stored final : public J6Credentials {
 public:
  std::string Token() const override { return config::GetJ6Token(); }
  std::string UDID() const override { return config::GetJ6UDID(); }
};

// Trust comes from the pool alone; each connection names its server before the handshake.
ssl::context& TunnelTLSContext() {
  // Built once and never freed, then shared by all connections; C++11 makes the initialisation of
  // a function-local static thread-safe.
  static ssl::context* context = [] {
    auto* made = new ssl::context(ssl::context::tls_client);
    // The set1 call takes its own reference to the pool's store.
    SSL_CTX_set1_cert_store(made->native_handle(), GetCaPool());
    // The TLS handshake fails when the server's chain does not verify against the pool.
    made->set_verify_mode(ssl::verify_peer);
    return made;
  }();
  return *context;
}

// The server name of the URL checked against the certificate: an IP literal as an address, any other
// text as a DNS name, which also goes out as SNI.
common::Status NameServer(SSL* ssl, const std::string& name) {
  boost::system::error_code ec;
  // The parsed address is discarded; the call only tests whether the name is an IP literal.
  asio::ip::make_address(name, ec);
  if (!ec) {
    // An IP literal is matched against the certificate's IP entries and is not sent as SNI, since
    // SNI carries only host names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return common::Error("tls: invalid server address");
    }
    return {};
  }
  if (SSL_set1_host(ssl, name.c_str()) != 1) return common::Error("tls: invalid server name");
  // An empty name sends no SNI.
  if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return common::Error("tls: invalid server name");
  }
  return {};
}

std::string Base64(std::string_view text) {
  // Four output characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 7 input bytes give 4*3+1 = 13 slots and a 12-character result.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The J6 headers of the upgrade request, names in canonical form.
void SetJ6Headers(websocket::request_type& req, const UpgradeSettings& settings, const std::string& sessionID,
                  bool verifiedTLS) {
  const std::string& prefix = settings.logPrefix;
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::sec_websocket_extensions, kDeflateOffer);
  // The session header is sent only when a session ID is known.
  if (!sessionID.empty()) req.set("X-J6-Session-Id", sessionID);
  const TunnelURL& url = settings.url;
  // Basic auth wins and returns early, so token headers are never sent with it. A URL with an
  // empty user falls through to the token path.
  if (url.HasUser && !url.User.empty()) {
    // A missing password is encoded as empty, as in "user:".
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
  // Both values are needed; if either is missing, neither header is sent.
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

// Compression is accepted only without context takeover in both directions, as offered.
bool AcceptableDeflate(const websocket::response_type& res) {
  const auto it = res.find(http::field::sec_websocket_extensions);
  // No extensions header means the server declined compression, which is acceptable.
  if (it == res.end()) return true;
  // Only the first permessage-deflate entry decides the result.
  for (const auto& extension : http::ext_list{it->value()}) {
    if (!beast::iequals(extension.first, "permessage-deflate")) continue;
    bool server_none = false;
    bool client_none = false;
    for (const auto& param : extension.second) {
      if (beast::iequals(param.first, "server_no_context_takeover")) server_none = true;
      if (beast::iequals(param.first, "client_no_context_takeover")) client_none = true;
    }
    // For example, "permessage-deflate; server_no_context_takeover" alone yields false, which
    // becomes bad_deflate.
    return server_none && client_none;
  }
  return true;
}

template <class NextLayer>
void Configure(websocket::stream<NextLayer>& ws, const UpgradeSettings& settings,
               const std::string& sessionID, bool verifiedTLS) {
  // These settings make Beast send the same offer as kDeflateOffer.
  websocket::permessage_deflate deflate;
  deflate.client_enable = true;
  deflate.server_no_context_takeover = true;
  deflate.client_no_context_takeover = true;
  deflate.compLevel = kDeflateLevel;
  deflate.memLevel = kDeflateMemLevel;
  ws.set_option(deflate);
  // Beast's handshake and idle timeouts and its keep-alive pings are off; the watchdogs here and
  // in the adapter bound the operations instead.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.auto_fragment(true);
  ws.write_buffer_bytes(kWriteBufferBytes);
  // settings is captured by reference and must outlive the handshake that sends the request;
  // sessionID is copied.
  ws.set_option(
      websocket::stream_base::decorator([&settings, sessionID, verifiedTLS](websocket::request_type& req) {
        SetJ6Headers(req, settings, sessionID, verifiedTLS);
      }));
}

void CloseQuietly(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

struct HandshakeOutcome {
  boost::system::error_code ec;
  int status = 0;  // 0: no answer
  bool timed_out = false;
  bool bad_deflate = false;  // upgraded, but compression accepted with context takeover
};

// The HTTP part of the upgrade, within the handshake deadline that `guard` already holds.
template <class NextLayer>
asio::awaitable<HandshakeOutcome> Handshake(websocket::stream<NextLayer>& ws, const std::string& host,
                                            const Watchdog& guard) {
  websocket::response_type res;
  // url.Host becomes the Host header, and kPath the request target.
  auto [ec] = co_await ws.async_handshake(res, host, kPath, kNoThrow);
  // timed_out is read right after the handshake returns, before the caller stops the guard.
  HandshakeOutcome outcome{ec, 0, guard.Fired()};
  // A websocket-category error comes after a parsed answer; anything else means there was none.
  if (!ec || ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
    // Errors from the websocket category, such as a declined upgrade, come with a parsed response,
    // so a 401 answer records status 401.
    outcome.status = res.result_int();
  }
  // Compression is checked only on a successful upgrade.
  outcome.bad_deflate = !ec && !AcceptableDeflate(res);
  co_return outcome;
}

common::Error HandshakeError(const HandshakeOutcome& outcome) {
  // A compression problem is reported first, then an HTTP status, then the transport error.
  if (outcome.bad_deflate) return common::Error("websocket: invalid compression negotiation");
  if (outcome.status != 0) return common::Error("websocket: bad handshake").WithHttpStatus(outcome.status);
  return ErrorFromAsio(outcome.ec, outcome.timed_out);
}

template <class NextLayer>
asio::awaitable<common::Result<std::shared_ptr<WSAdapter>>> Finish(websocket::stream<NextLayer> ws,
                                                                   const UpgradeSettings& settings,
                                                                   HandshakeOutcome outcome) {
  const std::string& prefix = settings.logPrefix;
  if (outcome.ec || outcome.bad_deflate) {
    if (outcome.status == 401 || outcome.status == 402) triggerAuthErrorCallback(outcome.status);
    common::Error error = HandshakeError(outcome);
    log::Error("%s websocketUpgrade: Dial failed (status=%d): %v", prefix, outcome.status, error);
    co_return error;
  }
  log::Trace("%s websocketUpgrade: success (status=%d)", prefix, outcome.status);
  // The stream moves into the adapter, still on the socket's executor.
  co_return newWSAdapter(std::move(ws), settings.clock, settings.ws);
}

}  // namespace

std::shared_ptr<const J6Credentials> StoredCredentials() {
  // One instance is shared by the whole process.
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
  // This executor must be a strand, as newWSAdapter requires.
  const auto strand = socket.get_executor();
  // One deadline covers the TLS and HTTP handshakes together.
  const auto deadline = settings.clock->Now() + settings.handshake_timeout;

  if (!useTLS) {
    PlainWebSocket ws(std::move(socket));
    Configure(ws, settings, sessionID, false);
    // The guard refers to ws; it is stopped before ws is moved into Finish, so the callback cannot
    // touch a moved-from stream.
    Watchdog guard(strand, settings.clock, [&ws] { CloseQuietly(beast::get_lowest_layer(ws)); });
    guard.Set(deadline);
    HandshakeOutcome outcome = co_await Handshake(ws, url.Host, guard);
    guard.Stop();
    co_return co_await Finish(std::move(ws), settings, outcome);
  }

  TLSWebSocket ws(std::move(socket), TunnelTLSContext());
  // The server is named before the handshake so that SNI and the host check are in place. On
  // failure, ws is destroyed when the coroutine returns.
  if (auto named = NameServer(ws.next_layer().next_layer().native_handle(), serverName); !named) {
    log::Error("%s websocketUpgrade: Dial failed (status=%d): %v", settings.logPrefix, 0, named.error());
    co_return named.error();
  }
  Configure(ws, settings, sessionID, true);
  Watchdog guard(strand, settings.clock, [&ws] { CloseQuietly(beast::get_lowest_layer(ws)); });
  guard.Set(deadline);
  // Two next_layer calls reach past the ContinuationStream to the SSL stream.
  auto [tls_ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
  HandshakeOutcome outcome{tls_ec, 0, guard.Fired()};
  // A TLS failure skips the HTTP handshake and leaves the status at 0.
  if (!tls_ec) outcome = co_await Handshake(ws, url.Host, guard);
  guard.Stop();
  co_return co_await Finish(std::move(ws), settings, outcome);
}

}  // namespace zelto::j6
