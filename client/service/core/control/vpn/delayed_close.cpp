#include "client/service/core/control/vpn/delayed_close.h"

#include "client/service/log/log.h"

namespace zelto::control {

DelayedCloser::DelayedCloser(std::shared_ptr<Clock> clock, std::chrono::nanoseconds delay)
    : clock_(std::move(clock)), delay_(delay) {}

DelayedCloser::~DelayedCloser() {
  std::list<Pending> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
  }
  // Each jthread is asked to stop and joined as the list goes.
}

void DelayedCloser::CloseLater(std::shared_ptr<Proxy> proxy, std::string closed_message) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  pending_.remove_if([](const Pending& p) { return p.done->load(); });
  pending_.push_back({done, std::jthread([clock = clock_, delay = delay_, proxy = std::move(proxy),
                                          message = std::move(closed_message), done](std::stop_token stop) {
                        clock->Sleep(delay, stop);
                        (void)proxy->Close();
                        log::Debug(message);
                        done->store(true);
                      })});
}

}  // namespace zelto::control
