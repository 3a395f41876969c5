// One lane of the control interface's worker threads: a bounded set of threads for one kind of handler and
// a bounded queue in front of it. A request that finds the queue full is refused at once (the caller answers
// busy), and a queued request whose client has hung up is dropped when its turn comes, before it runs.
//
//   WorkerLane cloud{{.threads = 16, .max_queued = 32, .name = "http-cloud"}};
//   auto outcome = co_await cloud.Run(client, [&] { return Serve(request); });
//   if (outcome.refused == LaneRefusal::kBusy) ...
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "client/service/common/http_server_core.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_routes.h"

namespace zelto::control {

struct LaneLimits {
  int threads = 1;
  std::size_t max_queued = 0;  // requests waiting for a thread, besides those running
  std::string name;            // of the threads
};

enum class LaneRefusal { kBusy, kClientGone };

struct LaneOutcome {
  std::optional<HTTPResponse> response;  // set when the handler ran
  std::optional<LaneRefusal> refused;    // set when it did not
};

class WorkerLane {
 public:
  explicit WorkerLane(LaneLimits limits);
  WorkerLane(const WorkerLane&) = delete;
  WorkerLane& operator=(const WorkerLane&) = delete;

  // Runs `serve` on one of the lane's threads, unless the queue is full or `client` has gone by the time a
  // thread is free. Exceptions of `serve` pass through; a stopped lane throws std::runtime_error.
  boost::asio::awaitable<LaneOutcome> Run(common::ClientPresence client, std::function<HTTPResponse()> serve);

  // Refuses new work, lets queued work finish and joins the threads.
  void Stop() { pool_.Stop(); }

 private:
  // Requests admitted and not yet ended, running or queued; at most threads + max_queued.
  const std::size_t capacity_;
  std::atomic<std::size_t> admitted_{0};
  common::BlockingPool pool_;
};

}  // namespace zelto::control
