// zelto-service: the background service and the commands that administer it.
//
//   zelto-service [run]     run the service in this process until SIGTERM or Ctrl-C
//   zelto-service run --from-socket-unit   the same as zelto.service runs it: only on the sockets handed over
//   zelto-service install   register it with systemd (also uninstall, start, stop, restart, status)
//   zelto-service version | help
//
// For tests and packaging, ZELTO_SYSTEMD_UNIT_DIR and ZELTO_SYSTEMCTL replace the unit folder
// (/etc/systemd/system) and the systemctl program (/usr/bin/systemctl).
#include <malloc.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "client/service/common/build_info.h"
#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/owned.h"
#include "client/service/core/control/http/http_server.h"
#include "client/service/core/debug/profiling_server.h"
#include "client/service/core/platform/passed_listeners.h"
#include "client/service/core/platform/port_holder.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/commands.h"
#include "cmd/zelto-service/core_modules.h"
#include "cmd/zelto-service/error_reporting.h"
#include "cmd/zelto-service/exit_process.h"
#include "cmd/zelto-service/file_limit.h"
#include "cmd/zelto-service/instance_lock.h"
#include "cmd/zelto-service/panic.h"
#include "cmd/zelto-service/program.h"
#include "cmd/zelto-service/service_host.h"
#include "cmd/zelto-service/service_manager.h"
#include "cmd/zelto-service/stop_watchdog.h"

namespace {

using namespace zelto;  // NOLINT: the entry point ties the modules together

constexpr char kDevelopmentLogPath[] = "/var/log/zelto-service.dev.log";
constexpr std::chrono::seconds kExitFlush{3};
// glibc gives threads that meet at its lock arenas of their own (up to eight per core, some 25 in an idle
// service), each keeping free blocks of its own. The service's threads are few: four arenas carried the
// VPN's traffic as fast as many (bench/vpn_bench), with about 0.75 MiB less resident when idle.
constexpr int kMallocArenas = 4;

// Every connection the service relays directly holds a socket: the soft limit it was started with (1,024
// under systemd by default) would refuse connections after a thousand.
void RaiseFileLimit() {
  const auto raised = cmd::RaiseOpenFileLimit();
  if (!raised) {
    log::Warn("Open file limit not raised: %v", raised.error());
  } else if (raised->after.soft != raised->before.soft) {
    log::Info("Open file limit raised from %d to %d", static_cast<std::uint64_t>(raised->before.soft),
              static_cast<std::uint64_t>(raised->after.soft));
  }
}

// How the service was started: by its unit (serving only on the sockets handed over, a failed start lasting
// at least kFailedStartFloor) or from a console.
struct RunMode {
  bool foreground = false;
  bool from_socket_unit = false;
  std::chrono::steady_clock::time_point failed_start_exit;  // a failed start ends the process not before
};

// Without the control socket (zelto.socket could not listen: another program holds the port) the service
// started by its unit does not bind one of its own: it ends, and each restart starts the socket again until
// the port is free. Answers whether it may go on.
bool ControlSocketHanded(const RunMode& mode, const platform::PassedListeners& passed) {
  const auto control = control::ServiceControlAddress();
  if (!mode.from_socket_unit || passed.Holds(control)) return true;
  const std::string holder = platform::DescribePortHolder(control.port());
  const std::string line = common::Sprintf(
      "No socket handed over for %s:%d: zelto.socket is not listening%s; the service serves only on it and "
      "starts again in a few seconds",
      control.address().to_string(), static_cast<int>(control.port()),
      holder.empty() ? std::string() : " (the port is held by " + holder + ")");
  log::Error("%s", line);
  std::cerr << line << std::endl;
  return false;
}

// Runs the service until a stop signal; answers the process's exit code. Every module is stopped and
// destroyed before this returns, so main returns normally.
int RunService(const RunMode& mode, const sigset_t& stop_signals,
               const std::vector<platform::PassedFd>& passed_fds) {
  log::Info(mode.foreground ? "Starting service in foreground..." : "Starting service...");
  RaiseFileLimit();
  platform::PassedListeners passed(
      passed_fds, {control::ServiceControlAddress(), debug::ServiceProfilingAddress()},
      mode.from_socket_unit ? platform::OwnListeners::kNone : platform::OwnListeners::kAllowed);
  if (!ControlSocketHanded(mode, passed)) {
    std::this_thread::sleep_until(mode.failed_start_exit);
    return 1;
  }
  // Ended by the service's stop, and still ended while the error reports are flushed below: those give up at
  // once on a network that does not answer.
  common::http::OutboundRequests outbound_requests;
  const common::Installation<common::http::OutboundRequests> outbound_installed(outbound_requests);
  common::Status ran;
  {
    cmd::Program program(std::move(passed), mode.failed_start_exit);
    ran = cmd::RunUntilStopSignal(program, stop_signals);
  }
  if (!ran) {
    cmd::reportError(ran.error(), "service_run_error");
    log::Error("Failed to run service: %v", ran.error());
  }
  cmd::FlushErrorReports(kExitFlush);
  // What is left besides this thread should be the logger's own: a module's thread here outlived its stop.
  log::Info("Threads at exit: %s", cmd::OtherThreadNames());
  return ran ? 0 : 1;
}

int Main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string_view> args(argv, argv + argc);
  const bool runs_service = cmd::RunsService(args);
  RunMode mode{.foreground = args.size() > 1, .from_socket_unit = cmd::RunsFromSocketUnit(args)};
  if (mode.from_socket_unit) mode.failed_start_exit = started + cmd::kFailedStartFloor;
  mallopt(M_ARENA_MAX, kMallocArenas);  // before any thread starts
  // The sockets systemd holds for the service (zelto.socket); the environment changes before any thread
  // starts.
  std::vector<platform::PassedFd> passed_fds;
  if (runs_service) passed_fds = platform::TakePassedFds();
  // Blocked before any thread starts (the logger's included), so that every thread inherits the mask.
  sigset_t stop_signals{};
  if (runs_service) stop_signals = cmd::BlockStopSignals();

  // Only what runs or changes the service writes the machine's log: `help` or `status` of a normal user
  // creates nothing in the data folder.
  if (cmd::OpensServiceLog(args)) {
    log::Initialize();
    if (common::IsDevelopmentBuild()) log::Set(kDevelopmentLogPath, "TRACE");
  } else {
    log::InitializeOnTerminal();
  }
  // Before anything that may change the machine (the repair of a previous run, the crash path's repair):
  // a second instance leaves the network of the running one alone.
  std::optional<cmd::InstanceLock> instance;
  if (runs_service) {
    auto locked = cmd::AcquireInstanceLock(cmd::InstanceLockPath());
    if (!locked) {
      log::Error("%v", locked.error());
      std::cerr << locked.error().Message() << std::endl;
      std::this_thread::sleep_until(mode.failed_start_exit);
      return 1;
    }
    instance.emplace(std::move(*locked));
  }
  cmd::initSentry();
  // Only the process that runs the service repairs the network on a crash: a failing command must not take
  // the routes away from the service that owns them.
  cmd::InstallPanicHandlers(runs_service ? std::function<route::RemovalReport()>(cmd::RestoreNetwork)
                                         : std::function<route::RemovalReport()>());

  common::Result<std::unique_ptr<cmd::ServiceManager>> manager = cmd::NewSystemdServiceManager(
      cmd::ZeltoService(), cmd::DefaultSystemdLocations(), platform::DescribePortHolder);
  if (!manager) {
    log::Error("Failed to create service: %v", manager.error());
    cmd::ExitProcess(1);
  }

  if (runs_service) return RunService(mode, stop_signals, passed_fds);
  const int code = cmd::RunCommand(args, {args.empty() ? "" : args[0], **manager, std::cout});
  std::cout.flush();
  cmd::FlushErrorReports(kExitFlush);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  cmd::RunWithPanicHandler([&] { code = Main(argc, argv); });
  return code;
}
