#include "client/service/core/control/http/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/common/http_server_core.h"
#include "client/service/common/secret_masking.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_routes.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/control/http/worker_lane.h"
#include "client/service/core/platform/port_holder.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kServicePort = 1777;
constexpr const char* kRouterModeMarker = "/etc/openwrt_release";

// An idle connection, a new one or one kept between requests, is closed after the header limit; a request's
// body must be in within the request limit. Its handler and its answer take as long as they take.
constexpr auto kHeaderReadLimit = std::chrono::seconds(5);
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Quick handlers hold a thread for moments; slow ones and cloud calls for as long as the machine or a peer
// keeps them waiting (a cloud call up to its 30 s), so more of those may run at once. Each lane queues a
// bounded number of requests besides those running, and refuses the rest as busy.
const LaneLimits kQuickLane{.threads = 4, .max_queued = 64, .name = "http"};
const LaneLimits kSlowLane{.threads = 16, .max_queued = 64, .name = "http-slow"};
const LaneLimits kCloudLane{.threads = 16, .max_queued = 48, .name = "http-cloud"};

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

common::HttpServerCoreSettings ControlSettings(bool router_mode, platform::SessionLookup sessions) {
  const platform::LocalCallers callers(
      {.log_tag = "[HTTP]", .sessions = std::move(sessions), .serve_other_machines = router_mode});
  return {
      .header_read = kHeaderReadLimit,
      .request_read = kRequestReadLimit,
      .answer_write = std::nullopt,
      // Callers are the desktop program and its web view, a handful of connections each.
      .max_connections = common::kServiceServerMaxConnections,
      .body_budget = common::kServiceServerBodyBudget,
      .admit_connection = callers.AsCheck(),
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
  Impl(std::string listen_addr, bool router, ServerThreads threads, std::optional<int> passed,
       platform::SessionLookup sessions)
      : addr(std::move(listen_addr)),
        router_mode(router),
        passed_listener(passed),
        server(threads.network, ControlSettings(router, std::move(sessions)),
               common::WatchedHttpHandler(
                   [this](const HTTPRequest& request, const common::ClientPresence& client) {
                     return Dispatch(request, client);
                   })) {}

  WorkerLane& LaneFor(Execution execution) {
    switch (execution) {
      case Execution::SlowWorkers:
        return slow_lane;
      case Execution::CloudWorkers:
        return cloud_lane;
      default:
        return quick_lane;
    }
  }

  asio::awaitable<HTTPResponse> Dispatch(const HTTPRequest& request, const common::ClientPresence& client) {
    const Execution execution = routes->ExecutionFor(request);
    if (execution == Execution::EventLoop) co_return routes->Serve(request);
    LaneOutcome outcome =
        co_await LaneFor(execution).Run(client, [this, &request] { return routes->Serve(request); });
    if (outcome.response) co_return std::move(*outcome.response);
    if (outcome.refused == LaneRefusal::kClientGone) {
      log::Info("[HTTP] Dropped a queued request, its client has gone: %s",
                common::MaskSecrets(request.target()));
    } else {
      log::Warn("[HTTP] Workers busy, refused: %s", common::MaskSecrets(request.target()));
    }
    // Nobody reads the answer of a request whose client has gone.
    co_return routes->Busy(request);
  }

  ~Impl() {
    if (passed_listener) ::close(*passed_listener);  // never served on
  }

  using Ready = std::function<void(std::uint16_t port)>;

  // The service manager holds the port from boot and across restarts, so no other process can take it.
  common::Status ServeOnPassed(const Ready& ready) {
    log::Info("[HTTP] Serving on the socket the service manager holds for %s", addr);
    return server.Adopt(*std::exchange(passed_listener, std::nullopt), addr, ready);
  }

  common::Status ListenOwn(const Ready& ready) {
    auto endpoint = ParseListenAddress(addr);
    if (!endpoint) return endpoint.error();
    common::Status listening = server.Listen(*endpoint, addr, ready);
    // Another process on the port (often another account's, bound while the service was not running) keeps
    // the service from starting: the exit line names it.
    if (!listening) {
      if (std::string holder = platform::DescribePortHolder(endpoint->port()); !holder.empty()) {
        return common::Errorf("%w (the port is held by %s)", listening.error(), holder);
      }
    }
    return listening;
  }

  std::string addr;
  bool router_mode;
  std::optional<int> passed_listener;  // until Start hands it to the server
  WorkerLane quick_lane{kQuickLane};
  WorkerLane slow_lane{kSlowLane};
  WorkerLane cloud_lane{kCloudLane};
  std::optional<HTTPRoutes> routes;  // set by Start once the port is known, before the first request
  bool started = false;
  bool stopped = false;
  common::HttpServerCore server;  // last: it goes first, while what its handlers use is still there
};

HTTPServer::HTTPServer(std::string addr, bool router_mode, ServerThreads threads,
                       std::optional<int> passed_listener, platform::SessionLookup sessions)
    : impl_(std::make_unique<Impl>(std::move(addr), router_mode, threads, passed_listener,
                                   std::move(sessions))) {}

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

  const auto ready = [&server](std::uint16_t port) {
    // In place before the first request can arrive.
    SealActionTable();
    server.routes.emplace(port, server.router_mode);
  };
  common::Status listening = server.passed_listener ? server.ServeOnPassed(ready) : server.ListenOwn(ready);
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
    server.quick_lane.Stop();
    server.slow_lane.Stop();
    server.cloud_lane.Stop();
  }
  log::Info("[HTTP] Server stopped");
  return result;
}

tcp::endpoint ServiceControlAddress() {
  return tcp::endpoint(
      FileExists(kRouterModeMarker) ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback(),
      kServicePort);
}

std::unique_ptr<HTTPServer> NewHTTPServer(ServerThreads threads, std::optional<int> passed_listener) {
  const tcp::endpoint address = ServiceControlAddress();
  const bool router_mode = address.address().is_unspecified();
  const std::string addr = common::Sprintf("%s:%d", address.address().to_string(), address.port());
  log::Info("[HTTP] Creating server on %s (router_mode=%v)", addr, router_mode);
  return std::make_unique<HTTPServer>(addr, router_mode, threads, passed_listener);
}

}  // namespace zelto::control
