#include "client/service/core/debug/profiling_server.h"

#include <chrono>

#include "client/service/common/format.h"
#include "client/service/core/debug/pprof_pages.h"
#include "client/service/log/log.h"

namespace zelto::debug {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::uint16_t kProfilingPort = 6060;
constexpr auto kReadRequestLimit = std::chrono::seconds(10);
constexpr auto kWriteAnswerLimit = std::chrono::seconds(60);
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Never destroyed: its serving thread may still run while the process exits.
ProfilingEndpoint& ProcessEndpoint() {
  static auto* endpoint =
      new ProfilingEndpoint(tcp::endpoint(asio::ip::address_v4::loopback(), kProfilingPort));
  return *endpoint;
}

}  // namespace

void StartProfilingServer() {
  ProcessEndpoint().Start();
}

void StopProfilingServer() {
  ProcessEndpoint().Stop();
}

ProfilingEndpoint::ProfilingEndpoint(tcp::endpoint endpoint) : endpoint_(std::move(endpoint)) {}

ProfilingEndpoint::~ProfilingEndpoint() {
  Stop();
}

void ProfilingEndpoint::Start() {
  std::lock_guard lock(mutex_);
  if (server_) return;
  server_ = std::make_unique<PageServer>(endpoint_, MakePprofPages(kWriteAnswerLimit),
                                         PageServerLimits{kReadRequestLimit, kWriteAnswerLimit});
  const std::string address = common::Sprintf("%s:%d", endpoint_.address().to_string(), endpoint_.port());
  serving_ = std::thread([server = server_.get(), address] {
    log::Info("[pprof] Profiling server starting on %s", address);
    if (common::Status served = server->ListenAndServe(); !served && !IsServerClosed(served)) {
      log::Error("[pprof] Profiling server failed: %v", served.error());
    }
  });
}

void ProfilingEndpoint::Stop() {
  PageServer* server = nullptr;
  {
    std::lock_guard lock(mutex_);
    server = server_.get();
  }
  if (server == nullptr) return;
  if (common::Status stopped = server->Shutdown(kShutdownLimit); !stopped) {
    log::Warn("[pprof] Profiling server shutdown failed: %v", stopped.error());
  } else {
    log::Info("[pprof] Profiling server stopped");
  }
  std::lock_guard lock(mutex_);
  if (serving_.joinable()) serving_.join();
}

std::uint16_t ProfilingEndpoint::Port() {
  std::lock_guard lock(mutex_);
  return server_ ? server_->Port() : 0;
}

}  // namespace zelto::debug
