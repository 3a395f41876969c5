#include "cmd/zelto-service/program.h"

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/actions/actions.h"
#include "client/service/core/control/actions/service_actions.h"
#include "client/service/core/control/vpn/vpn_state_file.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/core_modules.h"
#include "cmd/zelto-service/error_reporting.h"
#include "cmd/zelto-service/exit_process.h"
#include "cmd/zelto-service/panic.h"
#include "cmd/zelto-service/stop_watchdog.h"
#include "cmd/zelto-service/test_hooks.h"

namespace zelto::cmd {

Program::~Program() {
  Stop();
}

void Program::Start() {
  log::Info("正在启动控制服务器...");
  AddLifecycleBreadcrumb("service starting");
  start_up_ = std::thread([this] {
    common::NameThisThread("service-start");
    UseAlternateSignalStack();
    RunWithPanicHandler([this] { Run(); });
  });
}

void Program::Post(std::function<void()> job) {
  AwaitStartUp();
  service_.blocking().Post([job = std::move(job)] {
    UseAlternateSignalStack();
    RunWithPanicHandler(job);
  });
}

void Program::Run() {
  control::RegisterActions();
  control::RegisterServiceActions({ExitProcess, RestoreNetwork}, service_.blocking());
  RegisterTestHooks(*this);
  log::Info("Initializing core modules...");
  AddLifecycleBreadcrumb("initializing core modules");
  if (!service_.Start()) ExitProcessNotBefore(failed_start_exit_, 1);
  setSentryUser();
  // Reports, 5 s from now, whether the VPN ran before this start; it never reconnects.
  control::StartAutoReconnectCheck();

  std::lock_guard lock(mutex_);
  serving_ = true;
  changed_.notify_all();
}

void Program::AwaitStartUp() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return serving_; });
}

void Program::Stop() {
  if (!start_up_.joinable()) return;  // never started, or stopped already
  log::Info("Stopping service...");
  AddLifecycleBreadcrumb("service stopping");
  // A start-up still fetching from a network that does not answer ends its requests and finishes at once.
  service_.EndOutboundRequests();
  StopWatchdog watchdog;
  start_up_.join();
  service_.Stop();
  AddLifecycleBreadcrumb("core modules cleaned up");
  // The run task's end: nothing of the service runs any more.
  AddLifecycleBreadcrumb("exit signal received");
  log::Info("服务已关闭");
  AddLifecycleBreadcrumb("service stopped");
}

}  // namespace zelto::cmd
