/*
 * Tests the lane's admission and client-gone handling, both directly and through a server stop.
 * The fixture runs coroutines on a one-thread network pool against a lane of one thread and two
 * queued slots. Its handlers count themselves and block on a shared gate until the test opens it.
 */
#include "client/service/core/control/http/worker_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/service/common/http_server_core.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/testing/fake_actions.h"
#include "tests/support/http_test_client.h"

namespace zelto::control {
namespace {

namespace http = boost::beast::http;

class WorkerLaneTest : public ::testing::Test {
 protected:
  // Queues a request on the lane; `ran` counts the handlers that ran.
  std::future<LaneOutcome> Submit(const common::ClientPresence& client) {
    // co_spawn with use_future lets the test thread block on each outcome.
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
  // Capacity is 1 + 2 = 3 admitted requests.
  WorkerLane lane_{{.threads = 1, .max_queued = 2, .name = "lane-test"}};
  testing::StartedCounter started_;
  testing::Gate release_;
  std::atomic<int> ran_{0};
};

TEST_F(WorkerLaneTest, FullQueueRefusesAtOnceAndGoneClientsAreDroppedBeforeTheyRun) {
  const common::ClientPresence staying;
  const common::ClientPresence leaving;
  auto running = Submit(staying);
  // Waiting for the first handler to start ensures it holds the only thread before the others are
  // queued.
  ASSERT_TRUE(started_.Wait(1));
  auto queued_leaving = Submit(leaving);
  auto queued_staying = Submit(staying);

  // One running and two queued: the next is refused without waiting for any of them.
  auto refused = Submit(staying);
  // Refusal happens at admission, without a thread, so the future is ready even while the gate is
  // still closed.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(refused.get().refused, LaneRefusal::kBusy);

  // The client is marked gone before the gate opens, so when a thread reaches that request the
  // lane drops it without running the handler. ran_ therefore ends at 2.
  leaving.MarkGone();
  release_.Open();
  EXPECT_TRUE(running.get().response);
  EXPECT_EQ(queued_leaving.get().refused, LaneRefusal::kClientGone);
  EXPECT_TRUE(queued_staying.get().response);
  EXPECT_EQ(ran_, 2);

  // Room again once they are done.
  EXPECT_TRUE(Submit(staying).get().response);
}

// A stop that cuts off connections drops their requests still queued on a lane instead of running them; the
// handler already running sees its client gone.
TEST_F(WorkerLaneTest, StopDropsTheQueuedRequestsOfTheConnectionsItCutsOff) {
  testing::StartedCounter arrived;
  std::atomic<int> dropped{0};
  common::HttpServerCore server(
      network_.executor(), {.header_read = std::chrono::seconds(10)},
      [&](const HTTPRequest&, const common::ClientPresence& client) -> boost::asio::awaitable<HTTPResponse> {
        arrived.Add();
        const LaneOutcome outcome = co_await lane_.Run(client, [this, client] {
          ++ran_;
          // Polls the client for up to ten seconds, so the handler returns soon after its client
          // is seen as gone.
          for (int i = 0; i < 10000 && !client.Gone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return HTTPResponse{http::status::ok, 11};
        });
        if (outcome.refused == LaneRefusal::kClientGone) ++dropped;
        co_return outcome.response ? *outcome.response : HTTPResponse{http::status::service_unavailable, 11};
      });
  ASSERT_TRUE(server.Listen({boost::asio::ip::address_v4::loopback(), 0}, "127.0.0.1:0"));
  std::vector<std::unique_ptr<zelto::testing::http::Connection>> callers;
  for (int i = 0; i < 3; ++i) {  // one running, two queued
    callers.push_back(std::make_unique<zelto::testing::http::Connection>(server.Port()));
    callers.back()->Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ASSERT_TRUE(arrived.Wait(3));

  // A 100 ms stop cannot finish while the handler waits, so the test expects a timeout. The
  // connections it cuts should have their two queued requests dropped, leaving only the running
  // one as run.
  const common::Status stopped = server.Stop(std::chrono::milliseconds(100));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsTimeout());
  EXPECT_EQ(ran_, 1);
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace zelto::control
