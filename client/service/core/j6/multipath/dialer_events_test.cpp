/*
 * Tests DialerEventLoop on four points: the capacity rule that drops only non-state events,
 * handling order (including closing the session before a degraded state is reported), draining on
 * Stop and refusal after it, and the type names. A Recorder installs handlers that record each
 * call as text. It can also hold the loop inside the first path-shortage handler, which lets a
 * test fill the queue while the loop is busy.
 */
#include "client/service/core/j6/multipath/dialer_events.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::j6 {
namespace {

using log::testing::LogCapture;

// Records what the handlers saw, in order; the first path-shortage handler call can be held.
class Recorder {
 public:
  void Install(DialerEventLoop& loop) {
    loop.SetHandlers(
        [this](MultipathState old_state, MultipathState new_state) {
          Add(common::Sprintf("state %s->%s", ToString(old_state), ToString(new_state)));
        },
        [this](int active, int total) {
          Add(common::Sprintf("shortage %d/%d", active, total));
          // exchange lets only one call hold, so each promise is set exactly once.
          if (hold_first_.exchange(false)) {
            entered_.set_value();
            // Blocks the loop thread until Release.
            release_.get_future().wait();
          }
        },
        [this] { Add("close session"); });
  }
  void HoldFirstShortage() { hold_first_ = true; }
  void WaitUntilHeld() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }
  // Returns a copy taken under the lock, since handlers add entries from the loop thread.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<bool> hold_first_{false};
  // entered_ tells the test that the loop is held; release_ lets it go on.
  std::promise<void> entered_, release_;
};

TEST(DialerEventLoopTest, AFullQueueDropsTheNextEventButNeverAStateChange) {
  LogCapture log;
  // The counts below rely on this capacity of 32.
  DialerEventLoop loop(32);
  Recorder recorder;
  recorder.Install(loop);
  recorder.HoldFirstShortage();
  loop.Start();

  loop.Send(DialerEventType::kPathShortage, PathShortagePayload{0, 0});
  // The first event has already left the queue, so the queue starts empty.
  recorder.WaitUntilHeld();  // the loop is busy in a handler now
  // Of these 33 events, the first 32 fill the capacity of 32 and the 33rd is dropped.
  for (int i = 1; i <= 33; ++i) loop.Send(DialerEventType::kPathShortage, PathShortagePayload{i, 99});
  // Appended as the 33rd entry, past capacity, because state changes skip the limit.
  loop.Send(DialerEventType::kStateChange,
            StateChangePayload{MultipathState::kNormal, MultipathState::kRecovering});
  EXPECT_EQ(log.Count("[event-loop] Event dropped (buffer full): PathShortage"), 1);

  recorder.Release();
  loop.Stop();
  std::vector<std::string> want = {"shortage 0/0"};
  // Shortage 33 is missing because it was the dropped event.
  for (int i = 1; i <= 32; ++i) want.push_back(common::Sprintf("shortage %d/99", i));
  want.push_back("state normal->recovering");
  EXPECT_EQ(recorder.Seen(), want);
}

TEST(DialerEventLoopTest, EventsAreHandledInOrderWithTheSessionClosedBeforeDegradedIsReported) {
  DialerEventLoop loop(32);
  Recorder recorder;
  recorder.Install(loop);
  // Queued before the loop starts, so the whole sequence is handled in one go.
  loop.Send(DialerEventType::kStateChange,
            StateChangePayload{MultipathState::kRecovering, MultipathState::kDegraded});
  loop.Send(DialerEventType::kStateChange, PathShortagePayload{1, 2});  // wrong payload: ignored
  loop.Send(DialerEventType::kPathShortage, StateChangePayload{});      // wrong payload: ignored
  loop.Send(DialerEventType::kCloseSession, {});
  loop.Send(static_cast<DialerEventType>(7), {});  // unknown type: ignored
  loop.Send(DialerEventType::kStateChange,
            StateChangePayload{MultipathState::kDegraded, MultipathState::kNormal});
  loop.Start();
  loop.Stop();
  // The degraded change produces "close session" before its own report; the two mistyped events
  // and type 7 leave no trace.
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"close session", "state recovering->degraded",
                                                       "close session", "state degraded->normal"}));
}

TEST(DialerEventLoopTest, StopHandlesWhatIsQueuedAndLaterEventsAreDropped) {
  LogCapture log;
  DialerEventLoop loop(32);
  Recorder recorder;
  recorder.Install(loop);
  for (int total = 1; total <= 3; ++total)
    loop.Send(DialerEventType::kPathShortage, PathShortagePayload{1, total});
  loop.Start();
  loop.Stop();  // the stop signal may come before the loop took anything: it still handles all three
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"shortage 1/1", "shortage 1/2", "shortage 1/3"}));

  loop.Send(DialerEventType::kStateChange,
            StateChangePayload{MultipathState::kNormal, MultipathState::kDegraded});
  loop.Start();  // a stopped loop stays stopped
  loop.Stop();
  EXPECT_EQ(recorder.Seen().size(), 3u);
  // The state change sent after Stop is dropped as closed, not as a full-queue drop.
  EXPECT_EQ(log.Count("[event-loop] Event dropped (closed): StateChange"), 1);
}

TEST(DialerEventLoopTest, TypeTexts) {
  EXPECT_STREQ(ToString(DialerEventType::kStateChange), "StateChange");
  EXPECT_STREQ(ToString(DialerEventType::kPathShortage), "PathShortage");
  EXPECT_STREQ(ToString(DialerEventType::kCloseSession), "CloseSession");
  // 3 is one past kCloseSession.
  EXPECT_STREQ(ToString(static_cast<DialerEventType>(3)), "Unknown");
}

}  // namespace
}  // namespace zelto::j6
