// One outbound HTTP connection, plain or TLS, with the io_context its operations run on. Set-up covers the
// look-up (or a pinned address), the socket-setup hook, TCP keep-alive, the connect and the TLS handshake
// with SNI and verification of the chain and of the host name.
//
// The look-up blocks the connection's thread (name_lookup.h) and asks `still_wanted` as it waits; every
// later step is ended by Abort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/http/http_url.h"

namespace zelto::common::http {

// The OpenSSL client contexts that requests in flight share, one per trust (loading the system's bundle
// costs about a megabyte); each is freed with the last connection using it. The service owns one for its run.
class TlsContexts {
 public:
  Result<std::shared_ptr<boost::asio::ssl::context>> For(const Trust& trust);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<boost::asio::ssl::context>> contexts_;
};

// An OpenSSL client context that verifies peers against `trust`: the one the service's TlsContexts share, or
// one of its own for a connection made without the service (commands, tests).
Result<std::shared_ptr<boost::asio::ssl::context>> SharedTlsContext(const Trust& trust);

class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  explicit HttpConnection(const HttpUrl& url);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  boost::asio::io_context& io() { return io_; }
  const std::string& origin() const { return origin_; }
  bool tls() const { return tls_.has_value(); }  // once connected
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  TlsStream& tls_stream() { return *tls_; }

  // Connects and, for https, completes the handshake. Errors name the step and the peer. A look-up is given
  // up once `still_wanted` answers false.
  boost::asio::awaitable<Status> Connect(const HttpUrl& url, const ClientOptions& options,
                                         const std::vector<PinnedAddress>& pinned,
                                         const std::function<bool()>& still_wanted);

  // Closes the socket: every pending operation on it ends (used when a limit passes).
  void Abort();
  // False once the peer has closed its side or sent something nobody asked for.
  bool LooksAlive();

  Clock::time_point last_used;
  int requests = 0;  // how many requests it has carried

 private:
  static Result<std::vector<boost::asio::ip::tcp::endpoint>> Endpoints(
      const HttpUrl& url, const std::vector<PinnedAddress>& pinned,
      const std::function<bool()>& still_wanted);
  Status PrepareSocket(const boost::asio::ip::tcp::endpoint& endpoint, const ClientOptions& options);
  boost::asio::awaitable<Status> Handshake(const HttpUrl& url, const Trust& trust);

  boost::asio::io_context io_{1};
  const std::string origin_;
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  boost::asio::ip::tcp::socket socket_;
  std::optional<TlsStream> tls_;
};

}  // namespace zelto::common::http
