// Test doubles for the multiplexer: an in-memory byte stream whose reads stop at random points (seeded),
// and the server's end of it, which reads and writes whole frames.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "client/service/core/j6/mux/mux_frame.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/notifier.h"

namespace zelto::j6::testing {

// One direction of the wire.
class WireBuffer {
 public:
  explicit WireBuffer(std::uint32_t seed) : rng_(seed) {}
  // Up to buffer.size() bytes, cut at a random point; EndOfStream() once closed and empty.
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer);
  common::Status Append(std::span<const std::byte> bytes);
  void Close();
  std::size_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::byte> bytes_;
  bool closed_ = false;
  std::mt19937 rng_;
  Notifier readable_;
};

// One end of a noisy wire. Writes are kept whole as messages for the test to look at.
class WireEnd final : public NetConn {
 public:
  WireEnd(std::shared_ptr<WireBuffer> in, std::shared_ptr<WireBuffer> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override;
  // Ends both directions: the far end reads what is left, then the end of the stream.
  common::Status Close() override;
  NetAddr LocalAddr() const override { return {"memory", "local"}; }
  NetAddr RemoteAddr() const override { return {"memory", "remote"}; }
  common::Status SetDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetReadDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetWriteDeadline(std::optional<TimePoint>) override { return common::Status(); }

  // Bytes written by the far end that this end has not read yet.
  std::size_t PendingIn() const { return in_->Pending(); }
  std::vector<std::vector<std::byte>> Messages() const;

 private:
  const std::shared_ptr<WireBuffer> in_;
  const std::shared_ptr<WireBuffer> out_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::byte>> messages_;
};

struct Wire {
  std::shared_ptr<WireEnd> client;
  std::shared_ptr<WireEnd> server;
};
Wire NewNoisyWire(std::uint32_t seed);

struct Frame {
  FrameHeader header;
  std::vector<std::byte> payload;
};

// The server's side of a session, frame by frame.
class FrameServer {
 public:
  explicit FrameServer(std::shared_ptr<NetConn> conn) : conn_(std::move(conn)) {}

  // The next frame; PSH and UPD with their payloads.
  boost::asio::awaitable<common::Result<Frame>> ReadFrame();
  boost::asio::awaitable<common::Status> Send(MuxCmd cmd, std::uint32_t sid, std::string_view payload = {});
  boost::asio::awaitable<common::Status> SendRaw(std::vector<std::byte> bytes);
  // Answers PSH with the same data and FIN with FIN until the wire ends; NOP and SYN go unanswered.
  // Returns every frame header received.
  boost::asio::awaitable<std::vector<FrameHeader>> Echo();
  // FIN frames Echo has received so far; safe from any thread.
  int FinsSeen() const { return fins_seen_.load(); }

 private:
  std::shared_ptr<NetConn> conn_;
  std::atomic<int> fins_seen_{0};
};

}  // namespace zelto::j6::testing
