#include "client/service/common/async/notifier.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace zelto::common {

namespace asio = boost::asio;

namespace {
thread_local RingBatch* open_batch = nullptr;
}  // namespace

Wakeup::Wakeup(const asio::any_io_executor& executor) : bell_(std::make_shared<Bell>(executor, 1)) {}

RingBatch::RingBatch() {
  open_batch = this;
}

RingBatch::~RingBatch() {
  open_batch = nullptr;
  for (const auto& bell : bells_) (void)bell->try_send(boost::system::error_code());
}

void Wakeup::Ring() const {
  if (open_batch != nullptr) {
    // Rings for one waiter tend to come together (the packets of one connection).
    if (open_batch->bells_.empty() || open_batch->bells_.back() != bell_) open_batch->bells_.push_back(bell_);
    return;
  }
  // A full slot means a ring is pending already.
  (void)bell_->try_send(boost::system::error_code());
}

bool Wakeup::TakePendingRing() const {
  return bell_->try_receive([](boost::system::error_code) {});
}

asio::awaitable<void> Wakeup::Wait() const {
  // A pending ring is taken here: receiving it would still hand this task through the scheduler's queue,
  // often to another thread.
  if (TakePendingRing()) co_return;
  // The receive is awaited as a deferred operation, which needs no coroutine frame of its own, and the
  // waiter's executor is taken from its handler, so this frame holds no copy of it. Its outcome comes as
  // a tuple: a cancelled wait returns as a ring does.
  co_await asio::async_initiate<const asio::deferred_t&, void(boost::system::error_code)>(
      [](auto handler, Bell* bell) {
        const auto waiter =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::relationship.continuation);
        bell->async_receive(asio::bind_executor(waiter, std::move(handler)));
      },
      asio::deferred, bell_.get())(asio::as_tuple(asio::deferred));
}

asio::awaitable<bool> Wakeup::WaitUntil(std::chrono::steady_clock::time_point real_expiry) const {
  if (TakePendingRing()) co_return false;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // Only this task touches the timer; its handler touches only what it holds.
  asio::steady_timer timer(co_await asio::this_coro::executor, real_expiry);
  timer.async_wait([bell = bell_, expired](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // the wait ended first
    expired->store(true);
    (void)bell->try_send(boost::system::error_code());
  });
  co_await Wait();
  timer.cancel();
  co_return expired->load();
}

Notifier::Subscription::Subscription(Subscription&& other) noexcept
    : notifier_(std::exchange(other.notifier_, nullptr)), id_(other.id_) {}

Notifier::Subscription::~Subscription() {
  if (notifier_ != nullptr) notifier_->Unsubscribe(id_);
}

Notifier::Subscription Notifier::Subscribe(const Wakeup& wakeup) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  subscribed_.emplace_back(id, wakeup);
  return Subscription(this, id);
}

void Notifier::Unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribed_, [id](const auto& entry) { return entry.first == id; });
}

void Notifier::NotifyAll() {
  std::vector<std::pair<std::uint64_t, Wakeup>> waking;
  {
    std::lock_guard lock(mu_);
    waking.swap(subscribed_);
  }
  for (const auto& [id, wakeup] : waking) wakeup.Ring();
}

bool Signal::Set() {
  if (set_.exchange(true)) return false;
  notifier_.NotifyAll();
  return true;
}

asio::awaitable<void> Signal::Wait() const {
  const auto executor = co_await asio::this_coro::executor;
  const Wakeup wakeup(executor);
  const auto subscription = Subscribe(wakeup);
  if (IsSet()) co_return;
  co_await wakeup.Wait();
}

asio::awaitable<bool> SleepUnless(std::chrono::nanoseconds duration, const Signal& stop,
                                  const Signal* also_stop) {
  const auto executor = co_await asio::this_coro::executor;
  const Wakeup wakeup(executor);
  const auto stop_subscription = stop.Subscribe(wakeup);
  std::optional<Notifier::Subscription> also_stop_subscription;
  if (also_stop != nullptr) also_stop_subscription.emplace(also_stop->Subscribe(wakeup));
  auto stopped = [&] { return stop.IsSet() || (also_stop != nullptr && also_stop->IsSet()); };
  if (stopped()) co_return false;
  co_await wakeup.WaitUntil(std::chrono::steady_clock::now() + duration);
  co_return !stopped();
}

}  // namespace zelto::common
