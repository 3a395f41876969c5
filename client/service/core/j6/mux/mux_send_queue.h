// The multiplexer's queue of frames waiting for its writer task. Control frames (SYN, NOP) go before data
// frames (PSH, FIN); within a class frames leave in the order they were queued. The queue is bounded: a
// sender beyond its capacity waits for a place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/notifier.h"

namespace zelto::j6 {

enum class FrameClass : int { kControl = 0, kData = 1 };

// One frame on its way to the transport. `status` is valid once `done` is set.
struct QueuedFrame {
  std::vector<std::byte> bytes;  // header and payload, written with one write
  FrameClass cls = FrameClass::kData;
  std::uint64_t seq = 0;  // set by the queue
  Signal done;
  common::Status status;
};

class MuxSendQueue {
 public:
  explicit MuxSendQueue(std::size_t capacity) : capacity_(capacity) {}

  // Completes a frame at the moment it takes its place, under the queue's lock: what it numbers (stream
  // ids) leaves in the order it was numbered. An error leaves the frame out and is Push's answer.
  using Filler = std::function<common::Status(QueuedFrame&)>;

  // Queues `frame`, waiting for a place until `real_expiry` (steady time; none: no limit). Fails with the
  // close error once the queue is closed, with a time-out when the expiry comes first.
  boost::asio::awaitable<common::Status> Push(
      std::shared_ptr<QueuedFrame> frame, std::optional<std::chrono::steady_clock::time_point> real_expiry,
      Filler fill = {});
  // The next frame to write; null once the queue is closed.
  boost::asio::awaitable<std::shared_ptr<QueuedFrame>> Pop();
  // Completes every waiting frame with `error`; later pushes fail with it. The first close wins.
  void Close(const common::Error& error);

  // Sets the frame's outcome and wakes its sender.
  static void Complete(QueuedFrame& frame, common::Status status);

 private:
  struct Later {
    bool operator()(const std::shared_ptr<QueuedFrame>& a, const std::shared_ptr<QueuedFrame>& b) const {
      if (a->cls != b->cls) return a->cls > b->cls;
      return a->seq > b->seq;
    }
  };

  const std::size_t capacity_;
  std::mutex mu_;
  std::priority_queue<std::shared_ptr<QueuedFrame>, std::vector<std::shared_ptr<QueuedFrame>>, Later> frames_;
  std::uint64_t next_seq_ = 0;
  std::optional<common::Error> closed_;
  Notifier readable_;  // a frame was queued or the queue closed
  Notifier writable_;  // a frame was taken or the queue closed
};

// The time-out error of the multiplexer ("timeout"); reports a time-out.
common::Error MuxTimeout();

// Waits until `frame` is done or `real_expiry` passes; its status, or MuxTimeout().
boost::asio::awaitable<common::Status> AwaitFrame(
    const QueuedFrame& frame, std::optional<std::chrono::steady_clock::time_point> real_expiry);

}  // namespace zelto::j6
