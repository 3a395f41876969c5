#include "client/service/core/control/http_server.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/common/http_serving.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http_routes.h"
#include "client/service/core/control/router.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kServicePort = 1777;
constexpr const char* kRouterModeMarker = "/etc/openwrt_release";

constexpr auto kHeaderReadLimit = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::uint32_t kHeaderSizeLimit = 64 * 1024;
constexpr std::uint64_t kBodySizeLimit = 1024 * 1024;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

bool FileExists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

common::Result<tcp::endpoint> ParseListenAddress(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return common::Errorf("address %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return common::Errorf("address %s: %s", addr, ec.message());
  try {
    const int port = std::stoi(addr.substr(colon + 1));
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
  } catch (const std::exception&) {
    return common::Errorf("address %s: invalid port", addr);
  }
}

// One client connection. `waiting_for_request` is read and written only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool waiting_for_request = true;
};

}  // namespace

struct HTTPServer::Impl {
  Impl(std::string listen_addr, bool router, ServerThreads threads)
      : addr(std::move(listen_addr)),
        router_mode(router),
        executor(threads.network),
        blocking(*threads.blocking) {}

  std::string addr;
  bool router_mode;
  std::optional<HTTPRoutes> routes;  // set by Start, once the port is known
  std::uint16_t port = 0;
  bool started = false;
  bool stopped = false;

  // Sockets live on the network pool; handlers that block (rule updates, network repair) run on the
  // blocking pool, so they never hold up /ping or other connections.
  asio::any_io_executor executor;
  common::BlockingPool& blocking;

  // Open connections, for a graceful stop. `stopping` turns away new connections and ends idle ones. The
  // server may go only once the accept task and every connection task have ended.
  std::mutex mutex;
  std::condition_variable all_closed;
  std::set<std::shared_ptr<Connection>> connections;
  bool accepting = false;
  int acceptor_closes_pending = 0;  // posted closes of the acceptor that have not run yet
  std::atomic<bool> stopping{false};

  asio::strand<asio::any_io_executor> acceptor_strand = asio::make_strand(executor);
  tcp::acceptor acceptor{acceptor_strand};

  common::Status Listen(const tcp::endpoint& endpoint);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> connection);
  asio::awaitable<HTTPResponse> Dispatch(const HTTPRequest& request);
  static asio::awaitable<void> Write(Connection& connection, HTTPResponse& response, bool head_only);
  static asio::awaitable<void> RefuseAndClose(Connection& connection, http::status status,
                                              std::string_view text);

  bool Register(const std::shared_ptr<Connection>& connection);
  void Unregister(const std::shared_ptr<Connection>& connection);
  void CloseAcceptor();
  void CloseIdleConnections();
  bool WaitUntilAllClosed();
  void Shutdown();
};

common::Status HTTPServer::Impl::Listen(const tcp::endpoint& endpoint) {
  if (common::Status listening = common::ListenTcp(acceptor, endpoint, addr); !listening) return listening;
  port = acceptor.local_endpoint().port();
  return {};
}

asio::awaitable<void> HTTPServer::Impl::AcceptLoop() {
  struct Ended {
    Impl& server;
    ~Ended() {
      std::lock_guard lock(server.mutex);
      server.accepting = false;
      server.all_closed.notify_all();
    }
  } ended{*this};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTupleAwaitable);
    if (stopping.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Usually out of file descriptors; waiting a moment lets connections close.
      log::Error("[HTTP] Server error: %v", common::Error(ec.message()));
      asio::steady_timer pause(acceptor_strand, kAcceptRetryDelay);
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!Register(connection)) co_return;
    asio::co_spawn(connection->stream.get_executor(), ServeConnection(connection), asio::detached);
  }
}

asio::awaitable<HTTPResponse> HTTPServer::Impl::Dispatch(const HTTPRequest& request) {
  if (routes->ExecutionFor(request) == Execution::EventLoop) co_return routes->Serve(request);
  co_return co_await common::RunBlocking(blocking, [this, &request] { return routes->Serve(request); });
}

asio::awaitable<void> HTTPServer::Impl::Write(Connection& connection, HTTPResponse& response,
                                              bool head_only) {
  response.prepare_payload();
  http::response_serializer<http::string_body> serializer{response};
  if (head_only) {
    co_await http::async_write_header(connection.stream, serializer, kTupleAwaitable);
  } else {
    co_await http::async_write(connection.stream, serializer, kTupleAwaitable);
  }
}

asio::awaitable<void> HTTPServer::Impl::RefuseAndClose(Connection& connection, http::status status,
                                                       std::string_view text) {
  HTTPResponse response{status, 11};
  SetPlainTextError(response, status, text);
  response.keep_alive(false);
  co_await Write(connection, response, false);
}

asio::awaitable<void> HTTPServer::Impl::ServeConnection(std::shared_ptr<Connection> connection) {
  struct Unregistration {
    Impl& server;
    const std::shared_ptr<Connection>& connection;
    ~Unregistration() { server.Unregister(connection); }
  } unregistration{*this, connection};

  beast::flat_buffer buffer;  // kept across requests: it may already hold the next one
  while (!stopping.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderSizeLimit);
    parser.body_limit(kBodySizeLimit);

    connection->waiting_for_request = true;
    connection->stream.expires_after(kHeaderReadLimit);
    const common::RequestRead read =
        co_await common::ReadRequest(connection->stream, buffer, parser, [&connection] {
          connection->waiting_for_request = false;
          connection->stream.expires_never();
        });
    if (read == common::RequestRead::kTooLarge) {
      co_await RefuseAndClose(*connection, http::status::payload_too_large, "Request Entity Too Large");
      break;
    }
    if (read == common::RequestRead::kMalformed) {
      co_await RefuseAndClose(*connection, http::status::bad_request, "Bad Request");
      break;
    }
    if (read != common::RequestRead::kComplete) break;

    HTTPRequest request = parser.release();
    std::optional<HTTPResponse> response;
    try {
      response = co_await Dispatch(request);
    } catch (const std::exception& e) {
      // A failing handler costs its own connection only; the answer is never sent.
      log::Error("http: panic serving %s: %s", request.target(), e.what());
    }
    if (!response) break;
    response->version(request.version());
    response->keep_alive(request.keep_alive() && !stopping.load());
    co_await Write(*connection, *response, request.method() == http::verb::head);
    if (!response->keep_alive()) break;
  }
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->stream.socket().close(ignored);
}

bool HTTPServer::Impl::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (stopping.load()) return false;
  connections.insert(connection);
  return true;
}

void HTTPServer::Impl::Unregister(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  if (connections.empty()) all_closed.notify_all();
}

void HTTPServer::Impl::CloseIdleConnections() {
  std::lock_guard lock(mutex);
  for (const auto& connection : connections) {
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->waiting_for_request) connection->stream.cancel();
    });
  }
}

// On the acceptor's strand; the server is not freed before the close has run.
void HTTPServer::Impl::CloseAcceptor() {
  {
    std::lock_guard lock(mutex);
    ++acceptor_closes_pending;
  }
  asio::post(acceptor_strand, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::lock_guard lock(mutex);
    --acceptor_closes_pending;
    all_closed.notify_all();
  });
}

bool HTTPServer::Impl::WaitUntilAllClosed() {
  std::unique_lock lock(mutex);
  return all_closed.wait_for(lock, kShutdownLimit, [this] {
    return connections.empty() && !accepting && acceptor_closes_pending == 0;
  });
}

// Closes what is left (connections past the stop's time limit) and waits for the accept task and every
// connection task to end; a request still in its handler is waited for.
void HTTPServer::Impl::Shutdown() {
  stopping.store(true);
  if (started) CloseAcceptor();  // a server that never listened has no acceptor open
  std::unique_lock lock(mutex);
  for (const auto& connection : connections) {
    asio::post(connection->stream.get_executor(), [connection] {
      boost::system::error_code ignored;
      connection->stream.socket().close(ignored);
    });
  }
  all_closed.wait(lock, [this] { return connections.empty() && !accepting && acceptor_closes_pending == 0; });
}

HTTPServer::HTTPServer(std::string addr, bool router_mode, ServerThreads threads)
    : impl_(std::make_unique<Impl>(std::move(addr), router_mode, threads)) {}

HTTPServer::~HTTPServer() {
  if (impl_->started && !impl_->stopped) (void)Stop();
  impl_->Shutdown();
}

const std::string& HTTPServer::Addr() const {
  return impl_->addr;
}

std::uint16_t HTTPServer::Port() const {
  return impl_->port;
}

common::Status HTTPServer::Start() {
  Impl& server = *impl_;
  log::Info("[HTTP] Server starting on %s...", server.addr);
  if (server.started) return common::Error("http server already started");

  auto endpoint = ParseListenAddress(server.addr);
  common::Status listening = endpoint ? server.Listen(*endpoint) : common::Status(endpoint.error());
  if (!listening) {
    log::Error("[HTTP] Server error: %v", listening.error());
    log::Error("[HTTP] Service will exit with error: %v", listening.error());
    return listening;
  }

  SealActionTable();
  server.routes.emplace(server.port, server.router_mode);
  server.started = true;
  {
    std::lock_guard lock(server.mutex);
    server.accepting = true;
  }
  asio::co_spawn(server.acceptor_strand, server.AcceptLoop(), asio::detached);
  log::Info("[HTTP] Server started successfully on %s", server.addr);
  return {};
}

common::Status HTTPServer::Stop() {
  Impl& server = *impl_;
  log::Info("[HTTP] Stopping server...");
  common::Status result;
  if (server.started && !server.stopped) {
    server.stopped = true;
    {
      std::lock_guard lock(server.mutex);
      server.stopping.store(true);
    }
    server.CloseAcceptor();
    server.CloseIdleConnections();
    if (server.WaitUntilAllClosed()) {
      server.Shutdown();
    } else {
      result = common::Error("context deadline exceeded").WithTimeout();
    }
  }
  log::Info("[HTTP] Server stopped");
  return result;
}

std::unique_ptr<HTTPServer> NewHTTPServer(ServerThreads threads) {
  const bool router_mode = FileExists(kRouterModeMarker);
  const std::string addr = common::Sprintf("%s:%d", router_mode ? "0.0.0.0" : "127.0.0.1", kServicePort);
  log::Info("[HTTP] Creating server on %s (router_mode=%v)", addr, router_mode);
  return std::make_unique<HTTPServer>(addr, router_mode, threads);
}

}  // namespace zelto::control
