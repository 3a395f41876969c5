// zelto-service: the background service. `run` (or no argument) keeps it in the foreground until
// Ctrl-C or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "client/service/common/paths.h"
#include "client/service/log/log.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread so that only the waiting call below receives them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int RunInForeground(const sigset_t& stop_signals) {
  zelto::log::Info("Starting service in foreground...");
  (void)zelto::common::Init();
  int received = 0;
  sigwait(&stop_signals, &received);
  zelto::log::Info("Stopping service...");
  zelto::log::Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = BlockStopSignals();  // before any thread starts
  zelto::log::Initialize();
  const std::string_view command = argc > 1 ? argv[1] : "run";
  if (command == "run") return RunInForeground(stop_signals);
  std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  return 1;
}
