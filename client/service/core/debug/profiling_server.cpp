#include "client/service/core/debug/profiling_server.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/common/loopback_host.h"
#include "client/service/core/debug/pprof_pages.h"
#include "client/service/log/log.h"

namespace zelto::debug {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kProfilingPort = 6060;
constexpr auto kReadRequestLimit = std::chrono::seconds(10);
constexpr auto kWriteAnswerLimit = std::chrono::seconds(60);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

common::HttpServerCoreSettings ProfilingSettings(platform::SessionLookup sessions) {
  const platform::LocalCallers callers({.log_tag = "[pprof]", .sessions = std::move(sessions)});
  return {
      .header_read = kReadRequestLimit,
      .request_read = kReadRequestLimit,
      // As in Go's server, the write limit counts from the end of the request, so it bounds the pages too.
      .answer_write = kWriteAnswerLimit,
      // Always on, so a local process must not hold more here than on the control port.
      .max_connections = common::kServiceServerMaxConnections,
      .body_budget = common::kServiceServerBodyBudget,
      .admit_connection = callers.AsCheck(),
      .accept_failed = [](const common::Error& failure) { log::Warn("[pprof] accept: %v", failure); },
      .handler_failed =
          [](std::string_view target, std::string_view what) {
            // A failing page costs its own connection only.
            log::Error("[pprof] panic serving %s: %s", target, what);
          },
  };
}

// A page of another site that reached us through a DNS name rebound to 127.0.0.1 sends its own name.
asio::awaitable<PageAnswer> AnswerLoopbackHost(const PageHandler& pages, std::uint16_t port,
                                               const PageRequest& request) {
  if (!common::IsLoopbackHost(request[http::field::host], port)) {
    co_return PlainTextAnswer(http::status::forbidden, "Forbidden");
  }
  co_return co_await pages(request);
}

}  // namespace

tcp::endpoint ServiceProfilingAddress() {
  return tcp::endpoint(asio::ip::address_v4::loopback(), kProfilingPort);
}

ProfilingEndpoint::ProfilingEndpoint(tcp::endpoint endpoint, std::optional<int> passed_listener,
                                     platform::SessionLookup sessions)
    : endpoint_(std::move(endpoint)), passed_listener_(passed_listener), sessions_(std::move(sessions)) {}

ProfilingEndpoint::~ProfilingEndpoint() {
  Stop();
  if (passed_listener_) ::close(*passed_listener_);  // never served on
}

void ProfilingEndpoint::Start(asio::any_io_executor network) {
  std::lock_guard lock(mutex_);
  if (server_) return;
  server_ = std::make_unique<common::HttpServerCore>(
      std::move(network), ProfilingSettings(sessions_),
      [this, pages = MakePprofPages(kWriteAnswerLimit)](const PageRequest& request) {
        // Set before listening, never cleared.
        return AnswerLoopbackHost(pages, server_->Port(), request);
      });
  const std::string address = common::Sprintf("%s:%d", endpoint_.address().to_string(), endpoint_.port());
  log::Info("[pprof] Profiling server starting on %s", address);
  // A socket the service manager holds cannot be taken by another process while the service restarts.
  common::Status listening = passed_listener_
                                 ? server_->Adopt(*std::exchange(passed_listener_, std::nullopt), address)
                                 : server_->Listen(endpoint_, address);
  if (!listening) {
    log::Error("[pprof] Profiling server failed: %v", listening.error());
  }
}

void ProfilingEndpoint::Stop() {
  common::HttpServerCore* server = nullptr;
  {
    std::lock_guard lock(mutex_);
    server = server_.get();
  }
  if (server == nullptr) return;
  if (common::Status stopped = server->Stop(kShutdownLimit); !stopped) {
    log::Warn("[pprof] Profiling server shutdown failed: %v", stopped.error());
  } else {
    log::Info("[pprof] Profiling server stopped");
  }
}

std::uint16_t ProfilingEndpoint::Port() {
  std::lock_guard lock(mutex_);
  return server_ ? server_->Port() : 0;
}

}  // namespace zelto::debug
