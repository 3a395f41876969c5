#include "cmd/zelto-service/program.h"

#include "client/service/core/control/actions.h"
#include "client/service/core/control/vpn_state_file.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/core_modules.h"
#include "cmd/zelto-service/exit_process.h"

namespace zelto::cmd {

Program::~Program() {
  if (run_task_.joinable()) run_task_.join();
}

void Program::Start() {
  log::Info("正在启动控制服务器...");
  run_task_ = std::thread([this] { Run(); });
}

void Program::Run() {
  control::RegisterActions();
  log::Info("Initializing core modules...");
  InitCoreModules();

  log::Info("Starting HTTP server...");
  std::unique_ptr<control::HTTPServer> server = control::NewHTTPServer();
  // The port being taken (another instance) is the common case; the service manager restarts us.
  if (!server->Start()) ExitProcess(1);
  log::Info("HTTP server started successfully");
  // Reports, 5 s from now, whether the VPN ran before this start; it never reconnects.
  control::StartAutoReconnectCheck();

  std::unique_lock lock(mutex_);
  http_server_ = std::move(server);
  serving_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return exit_closed_; });
}

void Program::Stop() {
  log::Info("Stopping service...");
  std::unique_ptr<control::HTTPServer> server;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return serving_; });
    server = std::move(http_server_);
  }
  if (!server) return;  // stopped already
  if (common::Status stopped = server->Stop(); !stopped) {
    log::Error("Failed to stop HTTP server: %v", stopped.error());
  }
  CleanupCoreModules();
  {
    std::lock_guard lock(mutex_);
    exit_closed_ = true;
  }
  changed_.notify_all();
  log::Info("服务已关闭");
}

}  // namespace zelto::cmd
