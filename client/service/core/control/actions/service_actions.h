// The actions that act on the service process and the machine's network rather than on the connection:
// quit_service, upgrade_service and fix_network.
#pragma once

#include <chrono>
#include <functional>

#include "client/service/common/thread_pools.h"
#include "client/service/core/route/removal_report.h"

namespace zelto::control {

struct ServiceActionHooks {
  // Ends the process at once with the code (log flushed first).
  std::function<void(int code)> exit_process;
  // Takes back the adapter's default routes, the uplinks' reverse-path filters and the DNS settings; only
  // what the service itself added (device and gateway checked), never another default route. Flushes the
  // resolver cache. Answers how each step went.
  std::function<route::RemovalReport()> restore_network;
  std::chrono::milliseconds quit_delay{100};
  std::chrono::milliseconds upgrade_delay{500};
};

// The delayed exits of quit_service and upgrade_service run on `blocking`, which outlives the action table.
void RegisterServiceActions(ServiceActionHooks hooks, common::BlockingPool& blocking);

}  // namespace zelto::control
