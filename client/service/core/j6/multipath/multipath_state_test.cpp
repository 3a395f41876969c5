#include "client/service/core/j6/multipath/multipath_state.h"

#include <gtest/gtest.h>

#include "client/service/common/owned.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/core/j6/multipath/multipath_errors.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/testing/multipath_fixture.h"
#include "client/service/log/log_capture.h"

namespace zelto::j6 {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;
using testing::CallbackLog;

class MultipathStateTest : public testing::MultipathFixture {
 protected:
  static std::int64_t RetryTasks() {
    const auto counts = debug::GetCounts();
    const auto it = counts.find("j6.degradedRetry");
    return it == counts.end() ? 0 : it->second;
  }

  // Loses the connection's only path and waits for the move to recovering.
  void LoseOnlyPath(MultipathConn& conn, testing::FakePath& path, int times_recovering = 1) {
    path.EndStream(EndOfStream());
    ASSERT_TRUE(callbacks_.WaitFor("state normal->recovering", times_recovering));
    ASSERT_TRUE(Eventually([&] { return conn.PathCount() == 0; }));
  }

  // A write whose state check finds the recovery limit passed: it moves to degraded and fails at once.
  void WriteIntoDegraded(std::shared_ptr<MultipathConn> conn) {
    clock_->Advance(61s);
    auto write = StartWrite(conn, "x");
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(write.get().error().Message(), kErrNoActivePath);
  }

  CallbackLog callbacks_;
  common::OwnedModule<debug::TaskCounters> task_counters_;
  void SetUp() override {
    testing::MultipathFixture::SetUp();
    task_counters_.Emplace();
  }
};

TEST_F(MultipathStateTest, BeforeTheFirstPathAWriteWaitsTheFullLimitAndNothingIsReported) {
  auto conn = NewConn();
  callbacks_.Install(*conn);
  const int waits_before = clock_->WaitsRequested();
  auto write = StartWrite(conn, "early");
  ASSERT_TRUE(Eventually([&] { return clock_->WaitsRequested() > waits_before; }));  // its limit is set
  clock_->Advance(59s);
  EXPECT_TRUE(StillWaiting(write));
  clock_->Advance(2s);
  ASSERT_TRUE(Finishes(write));
  EXPECT_EQ(write.get().error().Message(), kErrNoActivePath);
  EXPECT_TRUE(callbacks_.All().empty());
}

TEST_F(MultipathStateTest, NormalRecoveringDegradedAndBackToNormal) {
  LogCapture log;
  MultipathTimings timings;
  timings.degraded_retry_interval =
      20s;  // 60 reports take over a second of real time: the test sees the task run
  auto conn = NewConn({}, timings);
  callbacks_.Install(*conn);
  auto first = NewPath(0);
  ASSERT_TRUE(conn->AddPath(first));
  EXPECT_EQ(callbacks_.All(), (std::vector<std::string>{"shortage 1/1", "state normal->normal"}));

  // A busy writer on the one path does not report the shortage again.
  for (int i = 0; i < 3; ++i) {
    auto write = StartWrite(conn, "x");
    ASSERT_TRUE(Finishes(write));
    ASSERT_TRUE(write.get());
  }
  EXPECT_EQ(callbacks_.All().size(), 2u);

  LoseOnlyPath(*conn, *first);
  EXPECT_EQ(callbacks_.Starting("shortage"), (std::vector<std::string>{"shortage 1/1", "shortage 0/1"}));

  // Up to 60 s a write keeps waiting and the state stays recovering; the first check after that degrades.
  clock_->Advance(59s);
  auto write = StartWrite(conn, "waits");
  EXPECT_TRUE(StillWaiting(write));
  EXPECT_EQ(callbacks_.Starting("state").size(), 2u);
  clock_->Advance(2s);
  ASSERT_TRUE(Finishes(write));
  EXPECT_EQ(write.get().error().Message(), kErrNoActivePath);
  ASSERT_TRUE(callbacks_.WaitFor("state recovering->degraded"));
  EXPECT_EQ(log.MessagesStartingWith("[multipath] recovery timeout after").size(), 1u);

  // Degraded: a write fails at once, though the clock stands still and no time limit could pass.
  auto at_once = StartWrite(conn, "fails");
  ASSERT_TRUE(Finishes(at_once));
  EXPECT_EQ(at_once.get().error().Message(), kErrNoActivePath);

  // The retry task keeps reporting the shortage.
  ASSERT_TRUE(callbacks_.WaitFor("shortage 0/0", 2));
  EXPECT_EQ(RetryTasks(), 1);

  auto second = NewPath(1);
  ASSERT_TRUE(conn->AddPath(second));
  ASSERT_TRUE(callbacks_.WaitFor("state degraded->normal"));
  ASSERT_TRUE(Eventually([] { return RetryTasks() == 0; }));
  EXPECT_EQ(log.Count("[multipath] degraded retry stopped: state changed to normal"), 1);
  EXPECT_EQ(callbacks_.Starting("state"),
            (std::vector<std::string>{"state normal->normal", "state normal->recovering",
                                      "state recovering->degraded", "state degraded->normal"}));
  EXPECT_TRUE(callbacks_.WaitFor("shortage 1/1", 2));

  auto works = StartWrite(conn, "y");
  ASSERT_TRUE(Finishes(works));
  EXPECT_EQ(second->Written(), std::vector<std::string>{"y"});
}

TEST_F(MultipathStateTest, ASecondEntryIntoDegradedStartsNoSecondRetryTask) {
  LogCapture log;
  MultipathTimings slow_retry;
  slow_retry.degraded_retry_interval = 1h;  // the first task is still waiting for its first tick
  auto conn = NewConn({}, slow_retry);
  callbacks_.Install(*conn);

  auto first = NewPath(0);
  ASSERT_TRUE(conn->AddPath(first));
  LoseOnlyPath(*conn, *first);
  WriteIntoDegraded(conn);
  ASSERT_TRUE(Eventually([] { return RetryTasks() == 1; }));

  auto second = NewPath(1);
  ASSERT_TRUE(conn->AddPath(second));
  LoseOnlyPath(*conn, *second, 2);
  WriteIntoDegraded(conn);
  EXPECT_EQ(callbacks_.Starting("state recovering->degraded").size(), 2u);
  EXPECT_EQ(RetryTasks(), 1);

  conn->Shutdown();  // ends the task during its wait
  EXPECT_EQ(RetryTasks(), 0);
  EXPECT_EQ(log.Count("[multipath] degraded retry started, will retry every 1h0m0s (max 60 retries)"), 1);
  EXPECT_EQ(log.Count("[multipath] degraded retry stopped: connection closed"), 1);
}

TEST_F(MultipathStateTest, TheRetryTaskGivesUpAfterItsLastReport) {
  LogCapture log;
  MultipathTimings few_retries;
  few_retries.degraded_retry_max = 3;
  auto conn = NewConn({}, few_retries);
  callbacks_.Install(*conn);
  auto path = NewPath(0);
  ASSERT_TRUE(conn->AddPath(path));
  LoseOnlyPath(*conn, *path);
  WriteIntoDegraded(conn);
  ASSERT_TRUE(Eventually([] { return RetryTasks() == 0; }));
  EXPECT_EQ(log.Count("[multipath] degraded retry stopped: max retries (3) reached"), 1);
  EXPECT_EQ(callbacks_.Starting("shortage 0/0").size(), 3u);
  EXPECT_EQ(log.Count("[multipath] degraded retry 3/3: triggering PathShortageCallback (active=0, total=0)"),
            1);
}

TEST(MultipathStateTextTest, Texts) {
  EXPECT_STREQ(ToString(MultipathState::kNormal), "normal");
  EXPECT_STREQ(ToString(MultipathState::kRecovering), "recovering");
  EXPECT_STREQ(ToString(MultipathState::kDegraded), "degraded");
  EXPECT_STREQ(ToString(static_cast<MultipathState>(5)), "unknown");
}

}  // namespace
}  // namespace zelto::j6
