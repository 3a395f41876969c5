#include "client/service/core/control/http/http_server.h"

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "client/service/common/format.h"
#include "client/service/common/http_server_core.h"
#include "client/service/common/secret_masking.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_routes.h"
#include "client/service/core/control/http/router.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kServicePort = 1777;
constexpr const char* kRouterModeMarker = "/etc/openwrt_release";

// An idle connection is closed after the header limit; a request once begun, its handler and its answer
// take as long as they take.
constexpr auto kHeaderReadLimit = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Quick handlers hold a thread for moments; slow ones for as long as a peer keeps them waiting (a cloud call
// up to its 30 s), so more of those may run at once and the rest queue. Idle threads end after the linger.
constexpr int kQuickWorkers = 4;
constexpr int kSlowWorkers = 16;
constexpr auto kWorkerLinger = std::chrono::seconds(5);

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

common::HttpServerCoreSettings ControlSettings() {
  return {
      .header_read = kHeaderReadLimit,
      .request_read = std::nullopt,
      .answer_write = std::nullopt,
      .accept_failed = [](const common::Error& failure) { log::Error("[HTTP] Server error: %v", failure); },
      .handler_failed =
          [](std::string_view target, std::string_view what) {
            // The answer is never sent. The request's address and the exception's text may carry a
            // secret, and the log is uploaded.
            log::Error("http: panic serving %s: %s", common::MaskSecrets(target), common::MaskSecrets(what));
          },
  };
}

}  // namespace

struct HTTPServer::Impl {
  Impl(std::string listen_addr, bool router, ServerThreads threads)
      : addr(std::move(listen_addr)),
        router_mode(router),
        server(threads.network, ControlSettings(),
               [this](const HTTPRequest& request) { return Dispatch(request); }) {}

  asio::awaitable<HTTPResponse> Dispatch(const HTTPRequest& request) {
    const Execution execution = routes->ExecutionFor(request);
    if (execution == Execution::EventLoop) co_return routes->Serve(request);
    common::BlockingPool& workers = execution == Execution::SlowWorkers ? slow_workers : quick_workers;
    co_return co_await common::RunBlocking(workers, [this, &request] { return routes->Serve(request); });
  }

  std::string addr;
  bool router_mode;
  common::BlockingPool quick_workers{kQuickWorkers, kWorkerLinger, "http"};
  common::BlockingPool slow_workers{kSlowWorkers, kWorkerLinger, "http-slow"};
  std::optional<HTTPRoutes> routes;  // set by Start once the port is known, before the first request
  bool started = false;
  bool stopped = false;
  common::HttpServerCore server;  // last: it goes first, while what its handlers use is still there
};

HTTPServer::HTTPServer(std::string addr, bool router_mode, ServerThreads threads)
    : impl_(std::make_unique<Impl>(std::move(addr), router_mode, threads)) {}

HTTPServer::~HTTPServer() {
  if (impl_->started && !impl_->stopped) (void)Stop();
}

const std::string& HTTPServer::Addr() const {
  return impl_->addr;
}

std::uint16_t HTTPServer::Port() const {
  return impl_->server.Port();
}

common::Status HTTPServer::Start() {
  Impl& server = *impl_;
  log::Info("[HTTP] Server starting on %s...", server.addr);
  if (server.started) return common::Error("http server already started");

  auto endpoint = ParseListenAddress(server.addr);
  common::Status listening = endpoint
                                 ? server.server.Listen(*endpoint, server.addr,
                                                        [&server](std::uint16_t port) {
                                                          // In place before the first request can arrive.
                                                          SealActionTable();
                                                          server.routes.emplace(port, server.router_mode);
                                                        })
                                 : common::Status(endpoint.error());
  if (!listening) {
    log::Error("[HTTP] Server error: %v", listening.error());
    log::Error("[HTTP] Service will exit with error: %v", listening.error());
    return listening;
  }
  server.started = true;
  log::Info("[HTTP] Server started successfully on %s", server.addr);
  return {};
}

common::Status HTTPServer::Stop() {
  Impl& server = *impl_;
  log::Info("[HTTP] Stopping server...");
  common::Status result;
  if (server.started && !server.stopped) {
    server.stopped = true;
    result = server.server.Stop(kShutdownLimit);
    server.quick_workers.Stop();
    server.slow_workers.Stop();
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
