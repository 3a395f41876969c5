// The bounded queue between the read loops of a connection's paths and its one reader. Each chunk is one
// message of one path; a full queue holds back every read loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "client/service/core/j6/notifier.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

struct readChunk {
  std::vector<std::byte> data;
  std::uint64_t pathID = 0;
};

class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. False when it was closed first; the chunk is then dropped.
  boost::asio::awaitable<bool> Push(readChunk chunk);

  struct Closed {};
  struct TimedOut {};
  // The oldest chunk; waits for one until `real_expiry` (steady time; none: no limit) or until the queue is
  // closed and empty.
  boost::asio::awaitable<std::variant<readChunk, Closed, TimedOut>> Pop(
      std::optional<std::chrono::steady_clock::time_point> real_expiry);

  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<readChunk> chunks_;
  bool closed_ = false;
  Notifier readable_;  // a chunk was added or the queue closed
  Notifier writable_;  // a chunk was taken or the queue closed
};

}  // namespace zelto::j6
