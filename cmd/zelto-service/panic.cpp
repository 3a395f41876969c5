#include "cmd/zelto-service/panic.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

#include "client/service/common/secret_masking.h"
#include "client/service/common/system_dirs.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/crash_log.h"
#include "cmd/zelto-service/error_reporting.h"
#include "cmd/zelto-service/exit_process.h"

namespace zelto::cmd {
namespace {

constexpr std::size_t kMaxStackText = 16384;
constexpr std::chrono::seconds kPanicFlush{5};
constexpr std::chrono::seconds kCleanupFlush{2};
constexpr int kPanicExitCode = 3;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::function<route::RemovalReport()> network_restorer;
std::atomic_flag panicking = ATOMIC_FLAG_INIT;

std::string StackText() {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > kMaxStackText) text.resize(kMaxStackText);
  return text;
}

void restoreNetworkOnCrash() {
  if (network_restorer) {
    const route::RemovalReport repair = network_restorer();
    if (!repair.dns_flush.ok()) log::Error("[PANIC] Failed to flush DNS cache");
    // Without the adapter there is nothing of ours to remove; a deletion that failed is worth a line.
    if (repair.adapter_found) {
      for (const auto* removed : {&repair.ipv4_route, &repair.ipv6_route}) {
        if (!removed->ok()) log::Error("[PANIC] Failed to remove wintun routes: %v", removed->error());
      }
    }
  }
  log::Info("[PANIC] Windows network restore attempted");
}

void OnFatalSignal(int signal_number) {
  static std::atomic_flag written = ATOMIC_FLAG_INIT;
  if (!written.test_and_set()) WriteSignalCrashLog(signal_number);
  // SA_RESETHAND put the default action back; the signal is delivered again when the handler returns.
  ::raise(signal_number);
}

[[noreturn]] void OnTerminate() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      type = boost::core::demangle(typeid(error).name());
      value = error.what();
    } catch (...) {
      value = "unknown exception";
    }
  }
  HandlePanic(type, value);
}

}  // namespace

namespace {

// The alternate stack this code gave the calling thread; switched off and freed when the thread ends.
struct OwnAlternateStack {
  void* memory = nullptr;
  ~OwnAlternateStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local OwnAlternateStack own_alternate_stack;

}  // namespace

void UseAlternateSignalStack() {
  // A thread that has one keeps it: ours from an earlier job on a pool thread, or the sanitizer's, which
  // it unmaps itself when the thread ends.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
  stack_t stack{};
  stack.ss_sp = std::malloc(size);
  stack.ss_size = size;
  if (stack.ss_sp == nullptr) return;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(stack.ss_sp);
    return;
  }
  own_alternate_stack.memory = stack.ss_sp;
}

void InstallPanicHandlers(std::function<route::RemovalReport()> restore_network) {
  network_restorer = std::move(restore_network);
  PrepareSignalCrashLog(common::ServiceLogDir());
  UseAlternateSignalStack();
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) ::sigaction(signal_number, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void HandlePanic(std::string_view type, std::string_view value) {
  if (panicking.test_and_set()) {
    // Another thread runs the path and ends the process.
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const auto when = std::chrono::system_clock::now();
  const std::string stack = StackText();
  // The service log and the crash log are uploaded for support: a secret inside an exception's text is
  // masked there as in the reports.
  const std::string shown = common::MaskSecrets(value);
  log::Error("服务发生crash，正在进行资源清理...");
  log::Error("Panic信息: %v", shown);
  log::Error("Stack trace:\n%s", stack);

  // The crash log comes first: a kill during the reports must not lose it.
  log::Error("[PANIC] Service panicked: %v\n%s", shown, stack);
  if (auto written = WriteCrashLog(common::ServiceLogDir(), when, shown, stack); written.ok()) {
    log::Error("[PANIC] Panic log written to: %s", written->string());
  } else {
    log::Error("[PANIC] Failed to write panic log: %v", written.error());
  }
  log::Flush();

  ReportPanic(type, value, stack);
  FlushErrorReports(kPanicFlush);

  log::Info("开始清理资源...");
  FlushErrorReports(kCleanupFlush);
  log::Info("资源清理完成");

  log::Error("[PANIC] Attempting to restore network gateway...");
  restoreNetworkOnCrash();

  log::Error("crash处理完成，程序将退出以便重启");
  ExitProcess(kPanicExitCode);
}

void RunWithPanicHandler(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    HandlePanic(boost::core::demangle(typeid(error).name()), error.what());
  } catch (...) {
    HandlePanic("unknown", "unknown exception");
  }
}

}  // namespace zelto::cmd
