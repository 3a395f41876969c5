/*
 * A bell is a one-slot concurrent channel: Ring's try_send fills the slot, or fails when it is
 * already full, so any number of rings before a wait collapse into one. While a RingBatch is open
 * on a thread, the thread_local open_batch points at it and Ring only records the bell; the
 * batch's destructor rings the recorded bells. WaitUntil wakes the same receive through a timer
 * that rings the bell.
 */
#include "client/service/core/network/tun/stack/doorbell.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::tun {

namespace asio = boost::asio;

namespace {
thread_local RingBatch* open_batch = nullptr;
}  // namespace

Doorbell::Doorbell(const asio::any_io_executor& executor) : bell_(std::make_shared<Bell>(executor, 1)) {}

RingBatch::RingBatch() {
  open_batch = this;
}

RingBatch::~RingBatch() {
  // Cleared before ringing, so a Ring made during the loop goes straight to its channel.
  open_batch = nullptr;
  for (const auto& bell : bells_) (void)bell->try_send(boost::system::error_code());
}

void Doorbell::Ring() const {
  if (open_batch != nullptr) {
    // Packets of one connection tend to arrive together.
    if (open_batch->bells_.empty() || open_batch->bells_.back() != bell_) open_batch->bells_.push_back(bell_);
    return;
  }
  // A full slot means a ring is pending already.
  (void)bell_->try_send(boost::system::error_code());
}

asio::awaitable<void> Doorbell::Wait() const {
  // as_tuple hands the error code back instead of throwing it.
  co_await bell_->async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Doorbell::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  // Shared with the timer handler, which may run after this frame has ended.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([bell = bell_, timed_out](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    // Stored before the ring, so the woken wait reads true.
    timed_out->store(true);
    (void)bell->try_send(boost::system::error_code());
  });
  co_await bell_->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  co_return timed_out->load();
}

}  // namespace zelto::tun
