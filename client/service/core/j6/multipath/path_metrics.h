// Round-trip samples and write outcomes of one path, condensed into a score (lower is better):
//
//   Score = 0.5 * RTT/100ms + 0.3 * jitter/50ms + 0.2 * (e^(3 * failed/(succeeded+failed)) - 1)
//
// RTT is the smoothed round-trip time (500 ms before the first sample), jitter the smoothed deviation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>

namespace zelto::j6 {

class PathMetrics {
 public:
  static constexpr int kRingSize = 10;

  // Takes one heartbeat sample; only 1 ns to 30 s counts.
  void RecordRTT(std::chrono::nanoseconds sample);
  void RecordSuccess();
  void RecordFailure();

  // The smoothed RTT, 500 ms before the first sample.
  std::chrono::nanoseconds GetRTT() const;
  std::chrono::nanoseconds GetJitter() const;
  double Score() const;
  void Reset();

  bool HasValidRTT() const { return hasValidRTTFlag.load(); }
  std::uint64_t SuccessCount() const { return successCount.load(); }
  std::uint64_t FailureCount() const { return failureCount.load(); }

  // Fields kept only for inspection; times are nanoseconds since 1970-01-01 UTC, 0 for never.
  struct Inspection {
    std::array<std::chrono::nanoseconds, kRingSize> rttSamples{};
    int rttSampleIdx = 0;
    bool rttSampleFull = false;
    std::chrono::nanoseconds lastRTT{0};
    std::int64_t lastSuccessNano = 0;
    std::int64_t lastFailureNano = 0;
    std::int64_t lastRTTUpdateNano = 0;
  };
  Inspection Inspect() const;

 private:
  mutable std::shared_mutex rttMu;  // over the six fields below
  std::array<std::chrono::nanoseconds, kRingSize> rttSamples{};
  int rttSampleIdx = 0;
  bool rttSampleFull = false;
  std::chrono::nanoseconds rttEWMA{0};
  std::chrono::nanoseconds rttJitter{0};
  std::chrono::nanoseconds lastRTT{0};

  std::atomic<std::uint64_t> successCount{0};
  std::atomic<std::uint64_t> failureCount{0};
  std::atomic<std::int64_t> lastSuccessNano{0};
  std::atomic<std::int64_t> lastFailureNano{0};
  std::atomic<std::int64_t> lastRTTUpdateNano{0};
  std::atomic<bool> hasValidRTTFlag{false};
};

}  // namespace zelto::j6
