// The VPN commands (start, stop, reconnect) run one after another in the order they arrived, on the
// service's blocking pool, so a stop sent after a start is never overtaken by it.
#pragma once

#include <functional>

#include "client/service/common/thread_pools.h"

namespace zelto::control {

class VPNCommandQueue {
 public:
  explicit VPNCommandQueue(common::BlockingPool& blocking) : jobs_(blocking) {}
  // Waits for what is queued.
  ~VPNCommandQueue() = default;
  VPNCommandQueue(const VPNCommandQueue&) = delete;
  VPNCommandQueue& operator=(const VPNCommandQueue&) = delete;

  void Post(std::function<void()> job) { jobs_.Post(std::move(job)); }

 private:
  common::SerialJobs jobs_;
};

}  // namespace zelto::control
