#include "cmd/zelto-service/service_host.h"

#include <cstring>

#include "client/service/common/format.h"

namespace zelto::cmd {

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

common::Status RunUntilStopSignal(Program& program, const sigset_t& stop_signals) {
  program.Start();
  int received = 0;
  const int error = sigwait(&stop_signals, &received);
  program.Stop();
  if (error != 0) return common::Error(common::Sprintf("wait for the stop signal: %s", std::strerror(error)));
  return {};
}

}  // namespace zelto::cmd
