/*
 * Update tracks the live count and its peak under the mutex and arms one timer per drop; the timer
 * holds only a weak reference, so Fire runs only while the watch exists.
 */
#include "client/service/core/network/tun/dispatch/flow_drop_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace zelto::tun {

FlowDropWatch::FlowDropWatch(boost::asio::any_io_executor executor, Options options,
                             std::function<void()> on_drop)
    : executor_(std::move(executor)), options_(options), on_drop_(std::move(on_drop)) {}

void FlowDropWatch::Update(std::size_t live) {
  {
    std::lock_guard lock(mu_);
    live_ = live;
    if (live > peak_) peak_ = live;
    // With min_drop 100 and peak 150, Update(40) arms the timer; a later Update(10) returns here.
    if (scheduled_ || peak_ - live < options_.min_drop) return;
    scheduled_ = true;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, options_.delay);
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (auto watch = weak.lock()) watch->Fire();
  });
}

void FlowDropWatch::Fire() {
  {
    std::lock_guard lock(mu_);
    peak_ = live_;
    scheduled_ = false;
  }
  // Runs outside the lock, so on_drop may call Update without deadlocking.
  on_drop_();
}

}  // namespace zelto::tun
