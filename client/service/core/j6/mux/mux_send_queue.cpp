/*
 * Holds frames for the multiplexer's writer in a bounded priority queue, ordered by class and then
 * by the sequence number each frame gets when placed, so control frames leave before data frames
 * and each class keeps its placement order. A sender that finds no free place, or finds senders of
 * its class or a more urgent one already waiting, joins one of two lines. Each frame taken by Pop
 * or PopReady frees a place, which AdmitLocked gives to the head of the control line, or else of
 * the data line. Wake-ups are collected under mu_ and rung only after it is released. Close
 * completes queued frames and refuses waiters with its error, and every later call sees that
 * error.
 */
#include "client/service/core/j6/mux/mux_send_queue.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace zelto::j6 {

namespace asio = boost::asio;

common::Error MuxTimeout() {
  return common::Error("timeout").WithTimeout();
}

bool MuxSendQueue::MayPlaceLocked(FrameClass cls, bool beyond_capacity) const {
  // A control frame is held back only by waiting control senders; a data frame is also held back
  // by waiting data senders.
  const bool line_ahead = !control_line_.empty() || (cls == FrameClass::kData && !data_line_.empty());
  return !line_ahead && (beyond_capacity || frames_.size() < capacity_);
}

// The filler runs before a sequence number is taken, so a refused frame uses no number.
common::Status MuxSendQueue::PlaceLocked(const std::shared_ptr<QueuedFrame>& frame, const Filler& fill) {
  if (fill) {
    if (auto filled = fill(*frame); !filled.ok()) return filled;
  }
  frame->seq = next_seq_++;
  frames_.push(frame);
  return common::Status();
}

// Runs after each removal, so it usually admits one waiter; e.g. capacity 4, 4 queued, one popped:
// the first control waiter is placed, or the first data waiter if none wait for control.
void MuxSendQueue::AdmitLocked(std::vector<Wakeup>& woken) {
  while (frames_.size() < capacity_ && !(control_line_.empty() && data_line_.empty())) {
    Line& line = control_line_.empty() ? data_line_ : control_line_;
    const std::shared_ptr<Waiter> waiter = std::move(line.front());
    line.pop_front();
    waiter->outcome = PlaceLocked(waiter->frame, waiter->fill);
    woken.push_back(waiter->wakeup);
  }
}

asio::awaitable<common::Status> MuxSendQueue::Push(
    std::shared_ptr<QueuedFrame> frame, std::optional<std::chrono::steady_clock::time_point> real_expiry,
    Filler fill) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  Line::iterator place_in_line;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return *closed_;
    if (MayPlaceLocked(frame->cls, /*beyond_capacity=*/false)) {
      auto placed = PlaceLocked(frame, fill);
      if (!placed.ok()) co_return placed;
    } else {
      waiter =
          std::make_shared<Waiter>(Waiter{std::move(frame), std::move(fill), Wakeup(executor), std::nullopt});
      Line& line = waiter->frame->cls == FrameClass::kControl ? control_line_ : data_line_;
      place_in_line = line.insert(line.end(), waiter);
    }
  }
  if (waiter) {
    if (real_expiry) {
      (void)co_await waiter->wakeup.WaitUntil(*real_expiry);
    } else {
      co_await waiter->wakeup.Wait();
    }
    std::lock_guard lock(mu_);
    // Checked under mu_: if AdmitLocked placed the frame after the wait timed out, the outcome is
    // set and the push succeeds, so the iterator is erased only while the waiter is still in line.
    if (!waiter->outcome) {
      // Time ran out before a place came: leave the line; the frame is not sent.
      (waiter->frame->cls == FrameClass::kControl ? control_line_ : data_line_).erase(place_in_line);
      co_return MuxTimeout();
    }
    if (!waiter->outcome->ok()) co_return *waiter->outcome;
  }
  // Notified outside the lock, both for a frame placed at once and for one admitted while waiting.
  readable_.NotifyAll();
  co_return common::Status();
}

std::optional<common::Status> MuxSendQueue::TryPushBeyondCapacity(const std::shared_ptr<QueuedFrame>& frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return *closed_;
    if (!MayPlaceLocked(frame->cls, /*beyond_capacity=*/true)) return std::nullopt;
    if (auto placed = PlaceLocked(frame, {}); !placed.ok()) return placed;
  }
  readable_.NotifyAll();
  return common::Status();
}

asio::awaitable<std::shared_ptr<QueuedFrame>> MuxSendQueue::Pop() {
  using Popped = std::shared_ptr<QueuedFrame>;
  std::vector<Wakeup> woken;
  const std::optional<Popped> frame =
      co_await common::WaitFor(readable_, std::nullopt, [&]() -> std::optional<Popped> {
        std::lock_guard lock(mu_);
        if (closed_) return nullptr;
        if (frames_.empty()) return std::nullopt;
        Popped next = frames_.top();
        frames_.pop();
        AdmitLocked(woken);
        return next;
      });
  for (const auto& w : woken) w.Ring();
  co_return *frame;
}

void MuxSendQueue::PopReady(std::vector<std::shared_ptr<QueuedFrame>>& frames, std::size_t max_frames,
                            std::size_t max_bytes) {
  std::vector<Wakeup> woken;
  {
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    // Stops at the first frame that would pass max_bytes, keeping queue order; e.g. max_bytes 100
    // with frames of 60 and 50 takes only the first.
    while (!closed_ && !frames_.empty() && frames.size() < max_frames &&
           bytes + frames_.top()->bytes.size() <= max_bytes) {
      bytes += frames_.top()->bytes.size();
      frames.push_back(frames_.top());
      frames_.pop();
      AdmitLocked(woken);
    }
  }
  for (const auto& w : woken) w.Ring();
}

void MuxSendQueue::Close(const common::Error& error) {
  std::vector<std::shared_ptr<QueuedFrame>> abandoned;
  std::vector<Wakeup> woken;
  {
    std::lock_guard lock(mu_);
    // Only the first close records its error and refuses waiters.
    if (closed_) return;
    closed_ = error;
    while (!frames_.empty()) {
      abandoned.push_back(frames_.top());
      frames_.pop();
    }
    for (Line* line : {&control_line_, &data_line_}) {
      for (const auto& waiter : *line) {
        waiter->outcome = error;
        woken.push_back(waiter->wakeup);
      }
      line->clear();
    }
  }
  // Completion runs on_done callbacks, so it happens outside the lock.
  for (const auto& frame : abandoned) Complete(*frame, error);
  for (const auto& w : woken) w.Ring();
  readable_.NotifyAll();
}

std::size_t MuxSendQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return control_line_.size() + data_line_.size();
}

std::size_t MuxSendQueue::Queued() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void MuxSendQueue::Complete(QueuedFrame& frame, common::Status status) {
  frame.status = std::move(status);
  // The exchange clears on_done before the call, so a second Complete does not run it again.
  if (frame.on_done) std::exchange(frame.on_done, nullptr)();
  frame.done.Set();  // publishes `status` to whoever sees the signal set
}

asio::awaitable<common::Status> AwaitFrame(const QueuedFrame& frame,
                                           std::optional<std::chrono::steady_clock::time_point> real_expiry) {
  const auto executor = co_await asio::this_coro::executor;
  const Wakeup wakeup(executor);
  // Subscribing before testing IsSet means a Set that lands between the test and the wait still
  // rings this wake-up.
  const auto subscription = frame.done.Subscribe(wakeup);
  if (!frame.done.IsSet()) {
    if (!real_expiry) {
      co_await wakeup.Wait();
    } else if (co_await wakeup.WaitUntil(*real_expiry) && !frame.done.IsSet()) {
      co_return MuxTimeout();
    }
  }
  co_return frame.status;
}

}  // namespace zelto::j6
