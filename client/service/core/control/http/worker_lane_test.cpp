#include "client/service/core/control/http/worker_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/testing/fake_actions.h"

namespace zelto::control {
namespace {

namespace http = boost::beast::http;

class WorkerLaneTest : public ::testing::Test {
 protected:
  // Queues a request on the lane; `ran` counts the handlers that ran.
  std::future<LaneOutcome> Submit(const common::ClientPresence& client) {
    return boost::asio::co_spawn(network_.executor(),
                                 lane_.Run(client,
                                           [this] {
                                             ++ran_;
                                             started_.Add();
                                             release_.Wait();
                                             return HTTPResponse{http::status::ok, 11};
                                           }),
                                 boost::asio::use_future);
  }

  common::NetworkPool network_{1, "net"};
  WorkerLane lane_{{.threads = 1, .max_queued = 2, .name = "lane-test"}};
  testing::StartedCounter started_;
  testing::Gate release_;
  std::atomic<int> ran_{0};
};

TEST_F(WorkerLaneTest, FullQueueRefusesAtOnceAndGoneClientsAreDroppedBeforeTheyRun) {
  const common::ClientPresence staying;
  const common::ClientPresence leaving;
  auto running = Submit(staying);
  ASSERT_TRUE(started_.Wait(1));
  auto queued_leaving = Submit(leaving);
  auto queued_staying = Submit(staying);

  // One running and two queued: the next is refused without waiting for any of them.
  auto refused = Submit(staying);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(refused.get().refused, LaneRefusal::kBusy);

  leaving.MarkGone();
  release_.Open();
  EXPECT_TRUE(running.get().response);
  EXPECT_EQ(queued_leaving.get().refused, LaneRefusal::kClientGone);
  EXPECT_TRUE(queued_staying.get().response);
  EXPECT_EQ(ran_, 2);

  // Room again once they are done.
  EXPECT_TRUE(Submit(staying).get().response);
}

}  // namespace
}  // namespace zelto::control
