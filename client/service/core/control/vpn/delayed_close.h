// Closes replaced proxies a little later, each on a thread of its own, so that flows the traffic path
// handed to a proxy just before it was replaced can still finish their dial.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/service/core/control/vpn/vpn_clock.h"
#include "client/service/core/control/vpn/vpn_ports.h"

namespace zelto::control {

class DelayedCloser {
 public:
  DelayedCloser(std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay);
  // Closes the proxies still waiting at once and waits for every close.
  ~DelayedCloser();
  DelayedCloser(const DelayedCloser&) = delete;
  DelayedCloser& operator=(const DelayedCloser&) = delete;

  // After the delay: closes `proxy` (its error ignored) and logs `closed_message` at debug level.
  void CloseLater(std::shared_ptr<Proxy> proxy, std::string closed_message);

 private:
  struct Pending {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };

  const std::shared_ptr<Clock> clock_;
  const std::chrono::nanoseconds delay_;
  std::mutex mu_;
  std::list<Pending> pending_;
};

}  // namespace zelto::control
