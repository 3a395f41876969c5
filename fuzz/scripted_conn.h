// A connection whose far end has sent the fuzz input and then finished; what is written to it is dropped.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/net_error.h"

namespace zelto::fuzz {

// Hands out a copy of the received bytes in order across reads, and accepts every write without
// keeping it, until Close().
class ScriptedConn final : public j6::NetConn {
 public:
  // With no executor there is no gate, so the first read returns bytes at once.
  explicit ScriptedConn(std::span<const std::byte> received) : received_(received.begin(), received.end()) {}
  // Reads wait until Release(), so the reader's owner can get ready before the first byte arrives.
  ScriptedConn(std::span<const std::byte> received, const boost::asio::any_io_executor& executor)
      : received_(received.begin(), received.end()), gate_(std::in_place, executor) {
    // The gate never expires by itself; only the cancel in Release() ends a read's wait.
    gate_->expires_at(boost::asio::steady_timer::time_point::max());
  }
  void Release() {
    released_ = true;
    // Cancelling wakes any read already waiting, and released_ lets later reads skip the wait.
    if (gate_) gate_->cancel();
  }

  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    // as_tuple keeps the cancellation from being thrown, so the read simply goes on.
    if (gate_ && !released_) co_await gate_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (closed_) co_return j6::ClosedPipe();
    // Once every byte is handed out, each further read reports end of stream, as from a peer that
    // finished sending.
    if (offset_ == received_.size()) co_return j6::EndOfStream();
    // With 10 bytes left and a 4096-byte buffer, n is 10.
    const std::size_t n = std::min(buffer.size(), received_.size() - offset_);
    std::memcpy(buffer.data(), received_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override {
    if (closed_) co_return j6::ClosedPipe();
    co_return buffer.size();
  }
  common::Status Close() override {
    closed_ = true;
    // Releasing here lets a read still waiting on the gate wake and return ClosedPipe.
    Release();
    return common::Status();
  }
  j6::NetAddr LocalAddr() const override { return {}; }
  j6::NetAddr RemoteAddr() const override { return {}; }
  common::Status SetDeadline(std::optional<j6::TimePoint>) override { return common::Status(); }
  common::Status SetReadDeadline(std::optional<j6::TimePoint>) override { return common::Status(); }
  common::Status SetWriteDeadline(std::optional<j6::TimePoint>) override { return common::Status(); }

 private:
  std::vector<std::byte> received_;
  std::size_t offset_ = 0;
  bool closed_ = false;
  std::optional<boost::asio::steady_timer> gate_;
  bool released_ = false;
};

}  // namespace zelto::fuzz
