/*
 * Opens one outbound connection. The URL's host becomes endpoints: a pinned address, an address
 * literal, or an IPv4 look-up that still_wanted can give up on. Each endpoint is tried in turn on
 * a socket set up with keep-alive, TCP_NODELAY and the caller's hook. An https URL then gets a TLS
 * handshake. Its client context comes from the installed TlsContexts, keyed by trust, or is made
 * for this connection when none is installed, and the connection keeps it alive alongside its
 * stream.
 */
#include "client/service/common/http/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/service/common/format.h"
#include "client/service/common/http/name_lookup.h"
#include "client/service/common/owned.h"

namespace zelto::common::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string PeerName(const tcp::endpoint& endpoint) {
  return Sprintf("%s port %d", endpoint.address().to_string(), endpoint.port());
}

// The reason a handshake failed: the verification result when the chain or the name was refused.
std::string HandshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  // This is X509_V_OK also when no verification took place, so a transport error falls through to
  // the error code's own message.
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verified));
  }
  return ec.message();
}

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const Trust& trust) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  // An all-default Trust means the system's bundle. Otherwise only the given sources are loaded,
  // in order, stopping at the first that fails.
  if (trust == Trust{}) {
    context->set_default_verify_paths(ec);
  } else {
    if (!ec && !trust.ca_pem.empty()) context->add_certificate_authority(asio::buffer(trust.ca_pem), ec);
    if (!ec && !trust.ca_file.empty()) context->load_verify_file(trust.ca_file, ec);
    if (!ec && !trust.ca_path.empty()) context->add_verify_path(trust.ca_path, ec);
  }
  if (ec) return Errorf("cannot load the trusted authorities: %s", ec.message());
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> TlsContexts::For(const Trust& trust) {
  // NUL separators keep fields from running together: pem "ab" with no file gives "ab\0\0", while
  // pem "a" with file "b" gives "a\0b\0".
  const std::string key = trust.ca_pem + '\0' + trust.ca_file + '\0' + trust.ca_path;
  std::lock_guard lock(mu_);
  // Only weak pointers are held, so an entry expires with its last connection. A failed
  // MakeTlsContext leaves the empty weak_ptr that operator[] made below; it counts as expired and
  // goes on the next call.
  std::erase_if(contexts_, [](const auto& entry) { return entry.second.expired(); });
  if (auto existing = contexts_[key].lock()) return existing;
  auto made = MakeTlsContext(trust);
  if (made) contexts_[key] = *made;
  return made;
}

Result<std::shared_ptr<asio::ssl::context>> SharedTlsContext(const Trust& trust) {
  if (TlsContexts* shared = Owned<TlsContexts>::Find()) return shared->For(trust);
  return MakeTlsContext(trust);
}

HttpConnection::HttpConnection(const HttpUrl& url) : origin_(url.Origin()), socket_(io_) {}

HttpConnection::~HttpConnection() {
  // The stream refers to socket_, so it is destroyed before the socket closes.
  tls_.reset();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void HttpConnection::Abort() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool HttpConnection::LooksAlive() {
  if (!socket_.is_open()) return false;
  char byte = 0;
  // A zero-byte return means the peer closed its side, and one byte means unrequested data is
  // waiting. Only "would block" (nothing to read, still open) counts as alive; any other error
  // counts as dead.
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<std::vector<tcp::endpoint>> HttpConnection::Endpoints(const HttpUrl& url,
                                                             const std::vector<PinnedAddress>& pinned,
                                                             const std::function<bool()>& still_wanted) {
  // A pin for the same host and port skips every look-up and yields exactly that one endpoint.
  for (const PinnedAddress& pin : pinned) {
    if (pin.host == url.host && pin.port == url.port)
      return std::vector{tcp::endpoint(pin.address, url.port)};
  }
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) return std::vector{tcp::endpoint(literal, url.port)};
  // IPv4 only, as every caller has always asked.
  auto addresses = LookUpIPv4(url.host, still_wanted);
  if (!addresses) return addresses.error();
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : *addresses) endpoints.emplace_back(address, url.port);
  return endpoints;
}

Status HttpConnection::PrepareSocket(const tcp::endpoint& endpoint, const ClientOptions& options) {
  boost::system::error_code ec;
  socket_.open(endpoint.protocol(), ec);
  if (ec) return Errorf("socket: %s", ec.message()).WithErrno(ec.value());
  const int fd = socket_.native_handle();
  const int on = 1;
  // Zero or less leaves keep-alive off; the same value serves as both idle time and probe
  // interval.
  const int idle = static_cast<int>(options.tcp_keepalive.count());
  if (idle > 0) {
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options.socket_setup) {
    if (auto prepared = options.socket_setup(fd, endpoint.address()); !prepared) {
      // Closed so that a failed hook never leaves an open socket in the way of the next endpoint's
      // open.
      socket_.close(ec);
      return Errorf("prepare socket for %s: %w", PeerName(endpoint), prepared.error());
    }
  }
  return {};
}

asio::awaitable<Status> HttpConnection::Connect(const HttpUrl& url, const ClientOptions& options,
                                                const std::vector<PinnedAddress>& pinned,
                                                const std::function<bool()>& still_wanted) {
  auto endpoints = Endpoints(url, pinned, still_wanted);
  if (!endpoints) co_return endpoints.error();
  std::optional<Error> failure;
  // The first connect that succeeds wins; if none does, the error reported is the last endpoint's.
  for (const tcp::endpoint& endpoint : *endpoints) {
    if (auto prepared = PrepareSocket(endpoint, options); !prepared) {
      failure = prepared.error();
      continue;
    }
    auto [ec] = co_await socket_.async_connect(endpoint, kTuple);
    if (!ec) {
      failure.reset();
      break;
    }
    failure = Errorf("connect to %s: %s", PeerName(endpoint), ec.message()).WithErrno(ec.value());
    boost::system::error_code ignored;
    // The failed socket is closed because the next PrepareSocket opens socket_ again, which asio
    // refuses while it is open.
    socket_.close(ignored);
  }
  if (failure) co_return *failure;
  if (url.tls) co_return co_await Handshake(url, options.trust);
  co_return Status();
}

asio::awaitable<Status> HttpConnection::Handshake(const HttpUrl& url, const Trust& trust) {
  // Made only now, so requests that never reach their peer never load the authorities.
  auto context = SharedTlsContext(trust);
  if (!context) co_return context.error();
  // Kept on the connection so the context outlives tls_, which uses it.
  tls_context_ = *context;
  tls_.emplace(socket_, *tls_context_);
  SSL* ssl = tls_->native_handle();
  const bool literal = IsAddressLiteral(url.host);
  // SNI names a host, never an address; the peer's certificate must name whichever the URL holds.
  if (!literal && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    co_return Errorf("TLS set-up for %s failed", url.host);
  }
  // For an address the certificate must carry that IP; for a name, a matching DNS name. Both calls
  // answer 1 on success.
  const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str())
                            : SSL_set1_host(ssl, url.host.c_str());
  if (named != 1) co_return Errorf("TLS set-up for %s failed", url.host);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec)
    co_return Errorf("TLS handshake with %s port %d: %s", url.host, url.port, HandshakeFailure(ssl, ec));
  co_return Status();
}

}  // namespace zelto::common::http
