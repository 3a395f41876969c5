#include "cmd/zelto-service/program.h"

#include <pthread.h>

#include "client/service/core/control/actions.h"
#include "client/service/core/control/service_actions.h"
#include "client/service/core/control/vpn_state_file.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/core_modules.h"
#include "cmd/zelto-service/error_reporting.h"
#include "cmd/zelto-service/exit_process.h"
#include "cmd/zelto-service/panic.h"
#include "cmd/zelto-service/test_hooks.h"

namespace zelto::cmd {

Program::~Program() {
  if (run_task_.joinable()) run_task_.join();
}

void Program::Start() {
  log::Info("正在启动控制服务器...");
  AddLifecycleBreadcrumb("service starting");
  run_task_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "service-run");
    UseAlternateSignalStack();
    RunWithPanicHandler([this] { Run(); });
  });
}

void Program::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Program::Run() {
  control::RegisterActions();
  control::RegisterServiceActions({ExitProcess, RestoreNetwork});
  RegisterTestHooks(*this);
  log::Info("Initializing core modules...");
  AddLifecycleBreadcrumb("initializing core modules");
  InitCoreModules();

  log::Info("Starting HTTP server...");
  std::unique_ptr<control::HTTPServer> server = control::NewHTTPServer();
  // The port being taken (another instance) is the common case; the service manager restarts us.
  if (!server->Start()) ExitProcess(1);
  AddLifecycleBreadcrumb("http server started");
  log::Info("HTTP server started successfully");
  setSentryUser();
  // Reports, 5 s from now, whether the VPN ran before this start; it never reconnects.
  control::StartAutoReconnectCheck();

  std::unique_lock lock(mutex_);
  http_server_ = std::move(server);
  serving_ = true;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [this] { return exit_closed_ || !jobs_.empty(); });
    if (exit_closed_) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  AddLifecycleBreadcrumb("exit signal received");
}

void Program::Stop() {
  log::Info("Stopping service...");
  AddLifecycleBreadcrumb("service stopping");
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
  AddLifecycleBreadcrumb("core modules cleaned up");
  {
    std::lock_guard lock(mutex_);
    exit_closed_ = true;
  }
  changed_.notify_all();
  log::Info("服务已关闭");
  AddLifecycleBreadcrumb("service stopped");
}

}  // namespace zelto::cmd
