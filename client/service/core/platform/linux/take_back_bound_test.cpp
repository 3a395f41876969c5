// The take-back bound with its real limits, on a virtual clock: another program's writes, the file watch's
// settling (as FileChangeWatch does it) and the guard's take-backs, played out in 100 ms steps.
#include "client/service/core/platform/linux/take_back_bound.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "client/service/core/platform/linux/file_change_watch.h"

namespace zelto::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using Clock = TakeBackBound::Clock;
using Duration = Clock::duration;

constexpr Duration kStep = 100ms;

// Another program that writes its own file every `every`, from `start` until `stop`; one that `fights`
// writes only where it finds ours (as a network manager re-asserting its file does).
struct Program {
  Duration every;
  Duration start;
  Duration stop;
  bool fights = false;
};

struct Outcome {
  int writes = 0;
  int take_backs = 0;
  int warnings = 0;
  int writes_not_taken_back = 0;  // the file still theirs when they wrote next, or at the end
  bool taken_back_while_warned_and_writing = false;
  std::optional<Duration> back_after;  // from the program's last write to ours back for good
};

// The file, the watch and the guard, stepped on a virtual clock.
class World {
 public:
  explicit World(Program program) : program_(program) {}

  Outcome Run(Duration end) {
    std::optional<Clock::time_point> last_write, ours_since;
    for (Duration at{}; at <= end; at += kStep) {
      const Clock::time_point now = Clock::time_point{} + at;
      if (Writes(at)) {
        if (outcome_.writes > 0 && !ours_) ++outcome_.writes_not_taken_back;
        ++outcome_.writes;
        last_write = now;
        Change(now, false);
      }
      Settle(now);
      if (!ours_) ours_since.reset();
      if (ours_ && last_write && !ours_since) ours_since = now;
    }
    if (!ours_) ++outcome_.writes_not_taken_back;
    if (ours_since) outcome_.back_after = *ours_since - *last_write;
    return outcome_;
  }

 private:
  bool Writes(Duration at) const {
    return at >= program_.start && at < program_.stop &&
           (at - program_.start) % program_.every == Duration{} && (!program_.fights || ours_);
  }

  void Change(Clock::time_point now, bool ours) {
    ours_ = ours;
    if (!burst_first_) burst_first_ = now;
    burst_last_ = now;
  }

  // As the watch does: a burst ends once quiet for the settle time, or at its longest; without one, the time
  // the guard asked for comes.
  void Settle(Clock::time_point now) {
    if (burst_first_) {
      if (now - *burst_last_ < FileChangeWatch::kSettle &&
          now - *burst_first_ < FileChangeWatch::kLongestBurst)
        return;
      const auto first = *std::exchange(burst_first_, std::nullopt);
      if (!ours_) Look(first, now);
    } else if (call_at_ && now >= *call_at_ && bound_.Rearm(now) && !ours_) {
      Look(now, now);
    }
    call_at_ = bound_.RetakeAt();
  }

  // The guard's answer to a file that is not ours.
  void Look(Clock::time_point first_change, Clock::time_point now) {
    switch (bound_.OnForeignChange(first_change, now)) {
      case TakeBackBound::Answer::kTakeBack:
        Change(now, true);
        bound_.TookBack(now);
        ++outcome_.take_backs;
        if (outcome_.warnings > 0 && now - Clock::time_point{} < program_.stop)
          outcome_.taken_back_while_warned_and_writing = true;
        return;
      case TakeBackBound::Answer::kGiveUp:
        ++outcome_.warnings;
        return;
      case TakeBackBound::Answer::kLeave:
        return;
    }
  }

  const Program program_;
  TakeBackBound bound_;  // the real limits
  bool ours_ = true;     // the connection's start wrote ours
  std::optional<Clock::time_point> burst_first_, burst_last_, call_at_;
  Outcome outcome_;
};

struct Case {
  const char* name;
  Program program;
  bool warned;
  int take_backs_at_most;
  bool left_alone_while_it_writes = false;  // after the warning, until it stops
};

TEST(TakeBackBoundTest, FightsAreBoundedAndTheFileComesBackOnceTheOtherProgramIsQuiet) {
  // Each program starts 1 s into the connection; the world runs on 2 min past its stop.
  const Case cases[] = {
      {"re-asserts its file within 100 ms for 65 s, then stops", {100ms, 1s, 66s, true}, true, 20},
      {"rewrites its file every 100 ms for 65 s, then stops", {100ms, 1s, 66s, false}, true, 20, true},
      {"re-asserts its file within 1 s for 30 s, then stops", {1s, 1s, 31s, true}, true, 20},
      {"writes a new file every 5 s (12 writes)", {5s, 1s, 60s, false}, false, 12},
      {"writes a new file every 3 s for 2 min", {3s, 1s, 121s, false}, false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = World(c.program).Run(c.program.stop + 120s);
    ASSERT_GT(outcome.writes, 0);
    EXPECT_EQ(outcome.warnings > 0, c.warned) << outcome.warnings;
    EXPECT_LE(outcome.take_backs, c.take_backs_at_most);
    if (!c.warned) {
      EXPECT_EQ(outcome.writes_not_taken_back, 0);
    }
    if (c.left_alone_while_it_writes) {
      EXPECT_FALSE(outcome.taken_back_while_warned_and_writing);
    }
    // Ours again, at the latest the quiet period and a settled burst after the program's last write.
    EXPECT_LE(outcome.back_after.value_or(Duration::max()), 65s);
  }
}

// A change while the file is left to the other program starts the quiet period again; once it ends, the
// bound is re-armed: a fresh run of fights is needed before the file is left again.
TEST(TakeBackBoundTest, TheQuietPeriodCountsFromTheLastChangeAndThenTheBoundStartsAfresh) {
  TakeBackBound bound;
  const auto& limits = bound.limits();
  Clock::time_point now{};
  auto fight = [&] {
    bound.TookBack(now);
    now += 100ms;
    return bound.OnForeignChange(now, now);
  };
  EXPECT_EQ(bound.OnForeignChange(now, now), TakeBackBound::Answer::kTakeBack);  // the first: no fight
  for (int i = 1; i < limits.fights_at_most; ++i) EXPECT_EQ(fight(), TakeBackBound::Answer::kTakeBack) << i;
  EXPECT_EQ(fight(), TakeBackBound::Answer::kGiveUp);
  EXPECT_EQ(bound.RetakeAt(), now + limits.quiet_for);

  now += limits.quiet_for - 1s;
  EXPECT_FALSE(bound.Rearm(now));
  EXPECT_EQ(bound.OnForeignChange(now, now), TakeBackBound::Answer::kLeave);
  EXPECT_EQ(bound.RetakeAt(), now + limits.quiet_for);
  now += limits.quiet_for;
  EXPECT_TRUE(bound.Rearm(now));
  EXPECT_EQ(bound.RetakeAt(), std::nullopt);

  EXPECT_EQ(bound.OnForeignChange(now, now), TakeBackBound::Answer::kTakeBack);
  for (int i = 1; i < limits.fights_at_most; ++i) EXPECT_EQ(fight(), TakeBackBound::Answer::kTakeBack) << i;
  EXPECT_EQ(fight(), TakeBackBound::Answer::kGiveUp);
}

}  // namespace
}  // namespace zelto::platform::linux_backend
