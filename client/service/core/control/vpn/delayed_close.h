// Closes replaced proxies a little later, so that flows the traffic path handed to a proxy just before it was
// replaced can still finish their dial. The closes run one after another as a single job on a blocking pool,
// only while some are waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/vpn/vpn_clock.h"
#include "client/service/core/control/vpn/vpn_ports.h"

namespace zelto::control {

class DelayedCloser {
 public:
  DelayedCloser(common::BlockingPool& pool, std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay);
  // Closes the proxies still waiting at once and waits for every close.
  ~DelayedCloser();
  DelayedCloser(const DelayedCloser&) = delete;
  DelayedCloser& operator=(const DelayedCloser&) = delete;

  // After the delay: closes `proxy` (its error ignored) and logs `closed_message` at debug level. A pool that
  // is stopping takes no job: the proxy is closed at once.
  void CloseLater(std::shared_ptr<Proxy> proxy, std::string closed_message);

 private:
  struct Pending {
    std::shared_ptr<Proxy> proxy;
    std::string closed_message;
    std::chrono::system_clock::time_point due;
  };

  // The job: closes each waiting proxy once it is due, in order, until none waits.
  void CloseWhenDue();

  common::BlockingPool& pool_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::nanoseconds delay_;
  std::stop_source hurry_;  // the waits end at once: the closer is going away
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Pending> pending_;  // due in order: every proxy waits the same delay
  bool closing_ = false;         // the job is posted or running
};

}  // namespace zelto::control
