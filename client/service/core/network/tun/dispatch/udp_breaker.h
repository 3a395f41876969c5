// Keeps the service from creating direct UDP sockets in a tight loop while creation keeps failing: the
// fifth failure in a row (each within 10 s of the one before) opens the breaker for 3 s; while open at
// most two attempts are let through; a success closes it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelto::tun {

class udpCircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int32_t kOpenThreshold = 5;
  static constexpr Clock::duration kOpenFor = std::chrono::seconds(3);
  static constexpr Clock::duration kErrorWindow = std::chrono::seconds(10);
  static constexpr int32_t kMaxHalfOpenProbes = 2;

  // `now` is the clock; tests give a fake one.
  explicit udpCircuitBreaker(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  bool allow();
  void recordSuccess();
  void recordError();

 private:
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  int32_t consecutiveErrors = 0;
  Clock::time_point lastErrorTime{};  // zero before the first failure
  Clock::time_point openUntil{};      // zero: closed
  std::atomic<int32_t> halfOpenProbes{0};
};

// The service's breaker, installed while the service runs.
udpCircuitBreaker& GlobalUdpBreaker();

}  // namespace zelto::tun
