// The service's object graph: the shared thread pools and every module, brought up as a list of stages in a
// fixed order and taken down in the reverse order. One line is logged per stage. The process-wide accessors
// modules use (GetVPNManager and the like) stay thin functions over what the stages set up.
//
//   Service service;
//   if (!service.Start()) exit(1);   // the control port being taken is the common failure
//   ...
//   service.Stop();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_server.h"
#include "client/service/core/platform/passed_listeners.h"
#include "cmd/zelto-service/modules.h"

namespace zelto::cmd {

// One module's start and stop; a stage without a stop leaves nothing running.
struct ServiceStage {
  std::string starting;         // the log line of its start, "[daemon] Initializing ..."
  std::function<bool()> start;  // false: start-up fails; the stages started before are stopped
  std::string stopping;         // the log line of its stop
  std::function<void()> stop;
};

// Runs `stages` in order; when one fails, stops those already started in reverse order. Answers how many
// stages were started (all of them on success).
std::size_t StartStages(const std::vector<ServiceStage>& stages);
// Stops the first `started` stages in reverse order.
void StopStages(const std::vector<ServiceStage>& stages, std::size_t started);

class Service {
 public:
  // `passed`: the listening sockets the service manager handed over; the control and profiling servers serve
  // on those for their addresses and bind their own only where none was handed over.
  explicit Service(platform::PassedListeners passed = {});
  ~Service();  // Stop
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Brings up every module and the HTTP interface; false when a module failed (those started before are
  // down again) or the interface could not listen (the caller ends the process).
  bool Start();
  // Ends every outbound request in flight and refuses new ones, so that start-up or a module waiting on a
  // peer that does not answer lets the stop go on. Stop begins with it; a stop during start-up calls it
  // first.
  void EndOutboundRequests();
  // Takes every started module down in reverse order, then the pools.
  void Stop();

  common::NetworkPool& network() { return network_; }
  common::BlockingPool& blocking() { return blocking_; }

 private:
  std::vector<ServiceStage> Stages();

  common::NetworkPool network_;
  common::BlockingPool blocking_;
  platform::PassedListeners passed_;
  Modules modules_;
  std::unique_ptr<control::HTTPServer> http_server_;
  std::vector<ServiceStage> stages_;
  std::size_t started_ = 0;
};

}  // namespace zelto::cmd
