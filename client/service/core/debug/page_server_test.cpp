#include "client/service/core/debug/page_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "tests/support/http_test_client.h"

namespace zelto::debug {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using zelto::testing::http::Connection;
using zelto::testing::http::Fetch;

// Handlers of "/wait" that have begun waiting, and handlers torn down (finished or not).
std::atomic<int> handlers_waiting{0};
std::atomic<int> handlers_ended{0};

void AwaitWaitingHandlers(int count) {
  for (int i = 0; i < 2000 && handlers_waiting < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handlers_waiting, count);
}

// "/wait?ms=N" waits N milliseconds, then answers; every other path answers at once.
asio::awaitable<PageAnswer> TestPages(const PageRequest& request) {
  struct Ended {
    ~Ended() { ++handlers_ended; }
  } ended;
  const std::string_view target = request.target();
  if (target.starts_with("/wait?ms=")) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoi(std::string(target.substr(9)))));
    ++handlers_waiting;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return PlainTextAnswer(http::status::ok, "answered " + std::string(target));
}

class PageServerTest : public ::testing::Test {
 protected:
  void Serve(PageServerLimits limits = {10s, 60s}) {
    server_ = std::make_unique<PageServer>(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                           TestPages, limits);
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    for (int i = 0; i < 1000 && server_->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(server_->Port(), 0);
  }

  void TearDown() override {
    if (server_) (void)server_->Shutdown(1s);
    if (serving_.valid()) serving_.wait();
  }

  std::unique_ptr<PageServer> server_;
  std::future<common::Status> serving_;
};

TEST_F(PageServerTest, OnlyLoopbackHostsOnTheListeningPortAreServed) {
  Serve();
  const std::string port = std::to_string(server_->Port());
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"127.0.0.1", 403},         {"127.0.0.1:1", 403},       {"rebound.example:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    const auto reply = Fetch(server_->Port(), {.target = "/x", .host = host});
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, status) << host;
    EXPECT_EQ(reply->body, status == 200 ? "answered /x\n" : "Forbidden\n") << host;
  }
}

TEST_F(PageServerTest, ShutdownClosesIdleConnectionsAndWaitsForRunningRequests) {
  Serve();
  Connection idle(server_->Port());
  ASSERT_TRUE(idle.connected());
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=500"}); });
  AwaitWaitingHandlers(waiting_before + 1);

  EXPECT_TRUE(server_->Shutdown(3s)) << "idle connections do not hold up a shut-down";
  const auto reply = running.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "answered /wait?ms=500\n");
  EXPECT_EQ(idle.ReadToEnd(), "") << "an idle connection is closed without an answer";
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  EXPECT_FALSE(Fetch(server_->Port(), {.target = "/x"})) << "no longer listening";
}

TEST_F(PageServerTest, ShutdownCutsOffRequestsBeyondItsLimit) {
  Serve();
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=60000"}); });
  AwaitWaitingHandlers(waiting_before + 1);
  const int ended_before = handlers_ended;

  const common::Status stopped = server_->Shutdown(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsTimeout());
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(running.get()) << "the cut-off request gets no answer";
  EXPECT_EQ(handlers_ended, ended_before + 1) << "the cut-off handler was torn down";
  EXPECT_TRUE(IsServerClosed(serving_.get()));
}

TEST_F(PageServerTest, ShutdownBeforeServingMakesServingEndAtOnce) {
  PageServer server(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), TestPages, {10s, 60s});
  EXPECT_TRUE(server.Shutdown(1s));
  EXPECT_TRUE(IsServerClosed(server.ListenAndServe()));
}

TEST_F(PageServerTest, RequestsThatDoNotArriveInTimeAreDropped) {
  Serve({200ms, 60s});
  Connection slow(server_->Port());
  slow.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:");
  EXPECT_EQ(slow.ReadToEnd(), "");
}

TEST_F(PageServerTest, MalformedRequestsAreRefused) {
  Serve();
  Connection client(server_->Port());
  client.Send("NOT HTTP\r\n\r\n");
  const auto answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *answer;
}

}  // namespace
}  // namespace zelto::debug
