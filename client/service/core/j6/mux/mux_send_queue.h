// The multiplexer's queue of frames waiting for its writer task. Control frames (SYN, NOP) go before data
// frames (PSH, FIN); within a class frames leave in the order they were queued. The queue is bounded: a
// sender beyond its capacity waits for a place, in line: each place the writer frees goes to the first
// waiting sender (control frames first), and only that sender is woken. So however many senders wait (ten
// thousand streams closing at once), each frame costs the same, and a new stream's SYN waits for one
// place only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"

namespace zelto::j6 {

enum class FrameClass : int { kControl = 0, kData = 1 };

// One frame on its way to the transport. `status` is valid once `done` is set.
struct QueuedFrame {
  std::vector<std::byte> bytes;  // header and payload, written with one write
  FrameClass cls = FrameClass::kData;
  std::uint64_t seq = 0;  // set by the queue
  Signal done;
  common::Status status;
  // Run once, with `status` set and before `done` is: what follows the frame's write without a task
  // waiting for it.
  std::function<void()> on_done;
};

class MuxSendQueue {
 public:
  explicit MuxSendQueue(std::size_t capacity) : capacity_(capacity) {}

  // Completes a frame at the moment it takes its place, under the queue's lock: what it numbers (stream
  // ids) leaves in the order it was numbered. An error leaves the frame out and is Push's answer.
  using Filler = std::function<common::Status(QueuedFrame&)>;

  // Queues `frame`, waiting in line for a place until `real_expiry` (steady time; none: no limit). Fails
  // with the close error once the queue is closed, with a time-out when the expiry comes first (the frame
  // is then not sent).
  boost::asio::awaitable<common::Status> Push(
      std::shared_ptr<QueuedFrame> frame, std::optional<std::chrono::steady_clock::time_point> real_expiry,
      Filler fill = {});
  // Push without the wait, for a frame every stream sends once at most (its FIN): queued at once, beyond the
  // capacity if need be, unless senders of its class or a more urgent one wait in line, whose frames must
  // leave first; nullopt then, with nothing queued. Ten thousand streams closing at once then queue their
  // FINs without a task waiting for each.
  std::optional<common::Status> TryPushBeyondCapacity(const std::shared_ptr<QueuedFrame>& frame);
  // The next frame to write; null once the queue is closed.
  boost::asio::awaitable<std::shared_ptr<QueuedFrame>> Pop();
  // Appends to `frames`, without waiting, the frames queued now that come next, while `frames` holds fewer
  // than `max_frames` and `max_bytes` more bytes.
  void PopReady(std::vector<std::shared_ptr<QueuedFrame>>& frames, std::size_t max_frames,
                std::size_t max_bytes);
  // Completes every queued frame and every waiting sender with `error`; later pushes fail with it. The first
  // close wins.
  void Close(const common::Error& error);

  // Senders waiting for a place.
  std::size_t Waiting() const;
  // Frames queued for the writer.
  std::size_t Queued() const;

  // Sets the frame's outcome, runs its `on_done` and wakes its sender.
  static void Complete(QueuedFrame& frame, common::Status status);

 private:
  struct Later {
    bool operator()(const std::shared_ptr<QueuedFrame>& a, const std::shared_ptr<QueuedFrame>& b) const {
      if (a->cls != b->cls) return a->cls > b->cls;
      return a->seq > b->seq;
    }
  };
  // A sender waiting for a place; `outcome` is set (under mu_) when it was given one or refused.
  struct Waiter {
    std::shared_ptr<QueuedFrame> frame;
    Filler fill;
    Wakeup wakeup;
    std::optional<common::Status> outcome;
  };
  using Line = std::list<std::shared_ptr<Waiter>>;

  // Under mu_: whether a frame of `cls` may be queued now. Nobody jumps the line: only when no sender of
  // this class or a more urgent one waits, and there is a free place unless `beyond_capacity`.
  bool MayPlaceLocked(FrameClass cls, bool beyond_capacity) const;
  // Under mu_: fills and queues `frame`; the filler's error when it refuses.
  common::Status PlaceLocked(const std::shared_ptr<QueuedFrame>& frame, const Filler& fill);
  // Under mu_: gives free places to the first waiters in line; their wake-ups go to `woken`.
  void AdmitLocked(std::vector<Wakeup>& woken);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::priority_queue<std::shared_ptr<QueuedFrame>, std::vector<std::shared_ptr<QueuedFrame>>, Later> frames_;
  std::uint64_t next_seq_ = 0;
  std::optional<common::Error> closed_;
  Line control_line_;  // waiting senders of control frames, served first
  Line data_line_;
  Notifier readable_;  // a frame was queued or the queue closed
};

// The time-out error of the multiplexer ("timeout"); reports a time-out.
common::Error MuxTimeout();

// Waits until `frame` is done or `real_expiry` passes; its status, or MuxTimeout().
boost::asio::awaitable<common::Status> AwaitFrame(
    const QueuedFrame& frame, std::optional<std::chrono::steady_clock::time_point> real_expiry);

}  // namespace zelto::j6
