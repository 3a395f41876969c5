// Runs posted jobs one after another, in the order they were posted, on the service's blocking pool.
#pragma once

#include <functional>

#include "client/service/common/thread_pools.h"

namespace zelto::control {

class SerialWorker {
 public:
  SerialWorker() : jobs_(*common::ServicePoolsOrSpare().blocking) {}
  // Waits for what is queued.
  ~SerialWorker() = default;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> job) { jobs_.Post(std::move(job)); }

 private:
  common::SerialJobs jobs_;
};

}  // namespace zelto::control
