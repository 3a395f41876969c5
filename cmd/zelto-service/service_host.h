// Runs the service in this process until the stop request: systemd's SIGTERM, or Ctrl-C (SIGINT) from a
// console.
#pragma once

#include <signal.h>

#include "client/service/common/error.h"
#include "cmd/zelto-service/program.h"

namespace zelto::cmd {

// Blocks SIGINT and SIGTERM in the calling thread, and in every thread started from it later, so that only
// the wait in RunUntilStopSignal receives them. Call before the first thread starts.
sigset_t BlockStopSignals();

// Starts `program`, waits for one of `stop_signals`, then stops it.
common::Status RunUntilStopSignal(Program& program, const sigset_t& stop_signals);

}  // namespace zelto::cmd
