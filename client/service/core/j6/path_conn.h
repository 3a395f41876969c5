// One path of a multipath connection: a message-oriented byte stream to the tunnel server. The WebSocket
// path implements it; tests use in-memory fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

struct NetAddr {
  std::string network;  // "tcp", or "multipath" for the placeholder
  std::string address;  // "192.0.2.1:443"
  bool operator==(const NetAddr&) const = default;
};

class PathConn {
 public:
  virtual ~PathConn() = default;

  // The next whole message (never a part of one, so messages of different paths cannot interleave inside
  // one); an empty message is allowed. The end of the stream is EndOfStream() (net_error.h), a dead
  // heartbeat a time-out error. Called by one task at a time.
  virtual boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadMessage() = 0;

  // Sends `message` whole as one message, failing when `deadline` (on the connection's clock) passes first.
  // May be called by several tasks at once; the path serialises them.
  virtual boost::asio::awaitable<common::Status> WriteMessage(std::span<const std::byte> message,
                                                              TimePoint deadline) = 0;
  // Sends each of `messages` whole as a message of its own, in order; a path that can puts them on the wire
  // with one write. Fails as WriteMessage does.
  virtual boost::asio::awaitable<common::Status> WriteMessages(
      std::span<const std::span<const std::byte>> messages, TimePoint deadline) {
    for (const auto& message : messages) {
      if (auto written = co_await WriteMessage(message, deadline); !written) co_return written;
    }
    co_return common::Status();
  }

  // Ends pending and later reads and writes with an error. Called once.
  virtual common::Status Close() = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
};

// Implemented by paths that measure round-trip times (the WebSocket heartbeat).
class RTTCallbackSetter {
 public:
  virtual void SetRTTCallback(std::function<void(std::chrono::nanoseconds)> callback) = 0;

 protected:
  ~RTTCallbackSetter() = default;
};

}  // namespace zelto::j6
