/*
 * Checks PathMetrics against hand-worked figures. A table of sample sequences and write outcomes
 * is checked for smoothed RTT, jitter and score. Further tests cover the failure term on its own,
 * the ring wrapping after ten samples, and Reset returning the object to its untouched state. Each
 * case builds a fresh PathMetrics, so nothing carries over.
 */
#include "client/service/core/j6/multipath/path_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelto::j6 {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(PathMetricsTest, SamplesSmoothRTTAndJitterAndFeedTheScore) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> samples;
    int successes, failures;
    nanoseconds rtt, jitter;
    double score;
  };
  const double failure_term_all = 0.2 * (std::exp(3.0) - 1);  // every write failed: about 3.817
  // Scores are the weighted terms written out. 80 ms is 0.8 RTT units, and its 40 ms jitter is 0.8
  // jitter units. Exactly 30 s gives 300 in both. For {3 ns, 4 ns}, the EWMA is 3.125 ns and
  // truncates to 3 ns, and the jitter is 0.25*1 + 0.75*1 = 1 ns.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, 0, 0, 500ms, 0ns, 2.5},
      {"zero, negative and over 30 s are ignored", {0ns, -1ms, 30s + 1ns}, 0, 0, 500ms, 0ns, 2.5},
      {"exactly 30 s is accepted", {30s}, 0, 0, 30s, 15s, 0.5 * 300 + 0.3 * 300},
      {"first sample: RTT itself, jitter half", {80ms}, 0, 0, 80ms, 40ms, 0.5 * 0.8 + 0.3 * 0.8},
      {"second sample: EWMA 1/8 and jitter 1/4", {80ms, 160ms}, 0, 0, 90ms, 47500us, 0.5 * 0.9 + 0.3 * 0.95},
      {"truncated to whole nanoseconds", {3ns, 4ns}, 0, 0, 3ns, 1ns, 0.5 * 3e-8 + 0.3 * 2e-8},
      {"one failed write of four",
       {50ms},
       3,
       1,
       50ms,
       25ms,
       0.5 * 0.5 + 0.3 * 0.5 + 0.2 * (std::exp(0.75) - 1)},
      {"every write failed, no sample", {}, 0, 2, 500ms, 0ns, 2.5 + failure_term_all},
      {"successes alone add nothing", {}, 7, 0, 500ms, 0ns, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathMetrics metrics;
    // Samples and outcomes feed separate fields, so the order of these three loops does not affect
    // the result.
    for (auto sample : c.samples) metrics.RecordRTT(sample);
    for (int i = 0; i < c.successes; ++i) metrics.RecordSuccess();
    for (int i = 0; i < c.failures; ++i) metrics.RecordFailure();
    EXPECT_EQ(metrics.GetRTT(), c.rtt);
    EXPECT_EQ(metrics.GetJitter(), c.jitter);
    EXPECT_NEAR(metrics.Score(), c.score, 1e-9);
  }
}

// The failure term against the worked figures: one failed write of four, and every write failed.
TEST(PathMetricsTest, FailureTermMatchesTheWorkedFigures) {
  PathMetrics one_of_four;
  for (int i = 0; i < 3; ++i) one_of_four.RecordSuccess();
  one_of_four.RecordFailure();
  // Three successes and one failure give a rate of 0.25, so the failure term is 0.2*(e^0.75-1),
  // about 0.2234, added to the 2.5 of no sample.
  EXPECT_NEAR(one_of_four.Score() - 2.5, 0.2234, 1e-4);

  PathMetrics all_failed;
  all_failed.RecordFailure();
  // One failure alone is a rate of 1: 2.5 + 0.2*(e^3-1) is about 2.5 + 3.817 = 6.317.
  EXPECT_NEAR(all_failed.Score(), 6.317, 1e-3);
}

TEST(PathMetricsTest, TheRingWrapsWithoutTouchingTheSmoothedValues) {
  PathMetrics metrics;
  // Samples of 1 to 10 ms fill slots 0 to 9 and wrap the index back to 0.
  for (int i = 1; i <= 10; ++i) metrics.RecordRTT(i * 1ms);
  const nanoseconds rtt_after_ten = metrics.GetRTT();
  auto view = metrics.Inspect();
  EXPECT_TRUE(view.rttSampleFull);
  EXPECT_EQ(view.rttSampleIdx, 0);

  metrics.RecordRTT(100ms);
  view = metrics.Inspect();
  EXPECT_EQ(view.rttSamples[0], 100ms);
  // Slot 1 still holds the second sample, 2 ms; only slot 0 was overwritten.
  EXPECT_EQ(view.rttSamples[1], 2ms);
  EXPECT_EQ(view.rttSampleIdx, 1);
  EXPECT_EQ(view.lastRTT, 100ms);
  // The eleventh sample moves the average by its EWMA weight, not by what it overwrote.
  EXPECT_EQ(metrics.GetRTT(),
            nanoseconds(static_cast<std::int64_t>(0.125 * 100e6 + 0.875 * rtt_after_ten.count())));
}

TEST(PathMetricsTest, ResetForgetsEverything) {
  PathMetrics metrics;
  metrics.RecordRTT(80ms);
  metrics.RecordSuccess();
  metrics.RecordFailure();
  EXPECT_NE(metrics.Inspect().lastRTTUpdateNano, 0);
  metrics.Reset();
  EXPECT_FALSE(metrics.HasValidRTT());
  EXPECT_EQ(metrics.GetRTT(), 500ms);
  // Exact equality holds because 0.5*5, 0.3*0 and 0.2*(e^0-1) are all exact in floating point.
  EXPECT_EQ(metrics.Score(), 2.5);
  const auto view = metrics.Inspect();
  EXPECT_EQ(view.rttSampleIdx, 0);
  EXPECT_EQ(view.rttSamples[0], 0ns);
  EXPECT_EQ(view.lastSuccessNano, 0);
  EXPECT_EQ(view.lastFailureNano, 0);
  // The next sample is a first sample again.
  metrics.RecordRTT(20ms);
  // Half of 20 ms shows the seeding branch ran, not an EWMA update blending with the zeroed
  // jitter.
  EXPECT_EQ(metrics.GetJitter(), 10ms);
}

}  // namespace
}  // namespace zelto::j6
