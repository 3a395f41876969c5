/*
 * Keeps per-path round-trip and write-outcome figures: RecordRTT fills a ten-slot ring of raw
 * samples and, separately, updates a smoothed RTT and jitter, while the success and failure
 * counters give a failure rate, and Score combines all three. The ring, the smoothed pair and the
 * last sample sit under the shared mutex rttMu. The counters, the timestamps and the valid-RTT
 * flag are atomics read without it. That flag decides whether a sample seeds or updates the
 * averages and whether GetRTT falls back to 500 ms.
 */
#include "client/service/core/j6/multipath/path_metrics.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace zelto::j6 {
namespace {

using std::chrono::nanoseconds;

// RecordRTT drops anything above this; exactly 30 s is still accepted.
constexpr nanoseconds kMaxSample = std::chrono::seconds(30);
constexpr nanoseconds kRTTWithoutSample = std::chrono::milliseconds(500);
// Score divides the RTT by this, so an 80 ms RTT gives a term of 0.8 before its 0.5 weight.
constexpr double kRTTUnit = 100'000'000;    // 100 ms
constexpr double kJitterUnit = 50'000'000;  // 50 ms

std::int64_t WallClockNano() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Evaluated in floating point and truncated toward zero to whole nanoseconds.
nanoseconds Truncated(double nanos) {
  return nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace

void PathMetrics::RecordRTT(nanoseconds sample) {
  // Rejected samples change nothing at all, not even lastRTT or the update time.
  if (sample <= nanoseconds(0) || sample > kMaxSample) return;
  std::unique_lock lock(rttMu);
  rttSamples[rttSampleIdx] = sample;
  rttSampleIdx = (rttSampleIdx + 1) % kRingSize;
  // Wrapping back to slot 0 marks the ring full; after ten samples the index is 0, and the
  // eleventh overwrites slot 0.
  if (rttSampleIdx == 0) rttSampleFull = true;
  if (hasValidRTTFlag.load()) {
    const auto s = static_cast<double>(sample.count());
    // The jitter uses the EWMA already updated here: with 80 ms then 160 ms, the EWMA becomes 90
    // ms and the jitter 0.25*70 + 0.75*40 = 47.5 ms.
    rttEWMA = Truncated(0.125 * s + 0.875 * static_cast<double>(rttEWMA.count()));
    rttJitter = Truncated(0.25 * std::fabs(s - static_cast<double>(rttEWMA.count())) +
                          0.75 * static_cast<double>(rttJitter.count()));
  } else {
    // The first accepted sample seeds the average with itself and the jitter with half of it.
    rttEWMA = sample;
    rttJitter = sample / 2;
    hasValidRTTFlag.store(true);
  }
  lastRTT = sample;
  lastRTTUpdateNano.store(WallClockNano());
}

void PathMetrics::RecordSuccess() {
  successCount.fetch_add(1);
  lastSuccessNano.store(WallClockNano());
}

void PathMetrics::RecordFailure() {
  failureCount.fetch_add(1);
  lastFailureNano.store(WallClockNano());
}

nanoseconds PathMetrics::GetRTT() const {
  if (!hasValidRTTFlag.load()) return kRTTWithoutSample;
  std::shared_lock lock(rttMu);
  return rttEWMA;
}

nanoseconds PathMetrics::GetJitter() const {
  std::shared_lock lock(rttMu);
  return rttJitter;
}

double PathMetrics::Score() const {
  const bool valid = hasValidRTTFlag.load();
  const auto successes = static_cast<double>(successCount.load());
  const auto failures = static_cast<double>(failureCount.load());
  nanoseconds ewma, jitter;
  {
    std::shared_lock lock(rttMu);
    ewma = rttEWMA;
    jitter = rttJitter;
  }
  // Without a sample the RTT term is 500 ms / 100 ms = 5, so an untouched path scores 0.5*5 = 2.5.
  const double rtt_term = (valid ? static_cast<double>(ewma.count()) : kRTTWithoutSample.count()) / kRTTUnit;
  const double jitter_term = static_cast<double>(jitter.count()) / kJitterUnit;
  // No writes at all count as a zero failure rate, so the last term is 0; if every write failed it
  // is 0.2*(e^3-1), about 3.817.
  const double failure_rate = successes + failures != 0 ? failures / (successes + failures) : 0;
  return (0.5 * rtt_term + 0.3 * jitter_term) + 0.2 * (std::exp(3 * failure_rate) - 1);
}

void PathMetrics::Reset() {
  successCount.store(0);
  failureCount.store(0);
  lastSuccessNano.store(0);
  lastFailureNano.store(0);
  lastRTTUpdateNano.store(0);
  // Once the flag is false, the next RecordRTT takes the seeding branch again.
  hasValidRTTFlag.store(false);
  std::unique_lock lock(rttMu);
  rttSamples = {};
  rttSampleIdx = 0;
  rttSampleFull = false;
  rttEWMA = rttJitter = lastRTT = nanoseconds(0);
}

PathMetrics::Inspection PathMetrics::Inspect() const {
  Inspection view;
  {
    std::shared_lock lock(rttMu);
    view.rttSamples = rttSamples;
    view.rttSampleIdx = rttSampleIdx;
    view.rttSampleFull = rttSampleFull;
    view.lastRTT = lastRTT;
  }
  view.lastSuccessNano = lastSuccessNano.load();
  view.lastFailureNano = lastFailureNano.load();
  view.lastRTTUpdateNano = lastRTTUpdateNano.load();
  return view;
}

}  // namespace zelto::j6
