// What the session dialer's path replacement relies on: the worst active path is found in write order, and
// a path drained for bad health leaves writes at once and is closed after the drain time. Also the
// failure records that decide when the connection-error report is made.
#include <gtest/gtest.h>

#include "client/service/core/j6/conn_errors.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/multipath_fixture.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::j6::testing {
namespace {

using namespace std::chrono_literals;

class PathReplacementTest : public MultipathFixture {};

TEST_F(PathReplacementTest, AHealthDrainedPathIsClosedAfterTheDrainTime) {
  log::testing::LogCapture log;
  auto conn = NewConn({WithPathMaxAge(0s)});
  auto slow = NewPath(0);
  auto fast = NewPath(1);
  ASSERT_TRUE(conn->AddPath(slow));
  ASSERT_TRUE(conn->AddPath(fast));
  slow->ReportRTT(3s);  // score 0.5 * 30 + jitter: far above the limit of 5
  fast->ReportRTT(20ms);

  const auto worst = conn->WorstActivePath();
  ASSERT_TRUE(worst);
  EXPECT_EQ(worst->ID, 0u);
  EXPECT_TRUE(worst->HasValidRTT);
  EXPECT_GT(worst->Score, 5.0);

  ASSERT_TRUE(conn->DrainPath(0));
  EXPECT_FALSE(conn->DrainPath(0));  // no longer active
  EXPECT_EQ(conn->ActivePathCount(), 1);
  auto write = StartWrite(conn, "x");
  ASSERT_TRUE(Finishes(write));
  EXPECT_TRUE(slow->Written().empty());
  // The drain timer runs on the connection's clock (a thousandth of real time here): 30 s pass and the path,
  // whose server never ended it, is closed.
  ASSERT_TRUE(Eventually([&] { return slow->IsClosed(); }));
  EXPECT_EQ(log.Count("[multipath] path#0 drain timeout, force closing"), 1);
  EXPECT_FALSE(fast->IsClosed());
}

TEST(ConnErrorTableTest, ReportsPastTheLimitOnlyWhenReportingIsAllowed) {
  auto events = std::make_shared<RecordedTunnelEvents>();
  ConnErrorTable table("[test]", TunnelReporter(events));
  const auto refused =
      common::Error("connect: connection refused").WithErrno(ECONNREFUSED);  // fatal: limit 2
  // A spare path's failures while the session works are counted but never reported.
  for (int i = 0; i < 4; ++i) table.recordConnectionError("192.0.2.1:443", refused, false);
  EXPECT_EQ(table.countTotalTries(), 4);
  table.clearConnectionError("192.0.2.1:443");
  EXPECT_EQ(table.countTotalTries(), 0);
  for (int i = 0; i < 4; ++i) table.recordConnectionError("192.0.2.2:443", refused, true);
  table.recordConnectionError("192.0.2.3:443", common::Error("401 Unauthorized"), true);  // auth: limit 0
  EXPECT_EQ(table.countTotalTries(), 5);
  // Reports run on the caller's thread: all are in.
  EXPECT_EQ(
      events->connection.Seen(),
      (std::vector<std::string>{"fatal 192.0.2.2:443 2", "fatal 192.0.2.2:443 3", "auth 192.0.2.3:443 0"}));
  table.clearAllConnectionErrors();
  EXPECT_EQ(table.countTotalTries(), 0);
}

}  // namespace
}  // namespace zelto::j6::testing
