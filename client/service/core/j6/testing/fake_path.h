// Test doubles for the multipath connection: an in-memory path and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/service/core/j6/notifier.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6::testing {

std::vector<std::byte> Bytes(std::string_view text);
std::string Text(std::span<const std::byte> bytes);

// A path whose far end is the test: it delivers messages, ends the stream, fails writes and reports RTT
// samples; it records what was written.
class FakePath final : public PathConn, public RTTCallbackSetter {
 public:
  FakePath(std::string local, std::string remote);

  // The far end.
  void Deliver(std::string_view message);
  void EndStream(common::Error error);  // after the delivered messages
  void FailWrites(common::Error error);
  void ReportRTT(std::chrono::nanoseconds sample);
  std::vector<std::string> Written() const;
  bool IsClosed() const;

  boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadMessage() override;
  boost::asio::awaitable<common::Status> WriteMessage(std::span<const std::byte> message,
                                                      TimePoint deadline) override;
  common::Status Close() override;
  NetAddr LocalAddr() const override { return {"tcp", local_}; }
  NetAddr RemoteAddr() const override { return {"tcp", remote_}; }
  void SetRTTCallback(std::function<void(std::chrono::nanoseconds)> callback) override;

 private:
  const std::string local_;
  const std::string remote_;
  mutable std::mutex mu_;
  std::deque<std::vector<std::byte>> inbox_;
  std::optional<common::Error> end_;
  std::optional<common::Error> write_failure_;
  std::vector<std::string> written_;
  std::function<void(std::chrono::nanoseconds)> rtt_callback_;
  bool closed_ = false;
  Notifier inbox_changed_;
};

// Time stands still until the test advances it; every wait lasts a thousandth of its length in real time,
// so waits that poll keep running while time stands still.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds duration) const override {
    ++waits_;
    return duration / 1000;
  }
  void Advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  // How many waits were asked for: a task that waits has passed the point where it read the time.
  int WaitsRequested() const { return waits_.load(); }

 private:
  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  mutable std::atomic<int> waits_{0};
};

}  // namespace zelto::j6::testing
