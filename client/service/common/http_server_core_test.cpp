#include "client/service/common/http_server_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>

#include "client/service/common/thread_pools.h"
#include "tests/support/http_test_client.h"

namespace zelto::common {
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
asio::awaitable<HttpAnswer> TestPages(const HttpRequest& request) {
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

// The profiling pages' settings: the whole request within `request`, the answer within `answer`.
HttpServerCoreSettings Limits(std::chrono::milliseconds request, std::chrono::milliseconds answer) {
  return {.header_read = request, .request_read = request, .answer_write = answer};
}

class HttpServerCoreTest : public ::testing::Test {
 protected:
  void Serve(HttpServerCoreSettings settings = Limits(10s, 60s)) {
    server_ = std::make_unique<HttpServerCore>(network_.executor(), std::move(settings), TestPages);
    ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
    ASSERT_NE(server_->Port(), 0);
  }

  void TearDown() override { server_.reset(); }

  NetworkPool network_{2, "net"};
  std::unique_ptr<HttpServerCore> server_;
};

TEST_F(HttpServerCoreTest, StopClosesIdleConnectionsAndWaitsForRunningRequests) {
  Serve();
  Connection idle(server_->Port());
  ASSERT_TRUE(idle.connected());
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=500"}); });
  AwaitWaitingHandlers(waiting_before + 1);

  EXPECT_TRUE(server_->Stop(3s)) << "idle connections do not hold up a stop";
  const auto reply = running.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "answered /wait?ms=500\n");
  EXPECT_EQ(idle.ReadToEnd(), "") << "an idle connection is closed without an answer";
  EXPECT_FALSE(Fetch(server_->Port(), {.target = "/x"})) << "no longer listening";
}

TEST_F(HttpServerCoreTest, StopCutsOffRequestsBeyondItsLimit) {
  Serve();
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=60000"}); });
  AwaitWaitingHandlers(waiting_before + 1);
  const int ended_before = handlers_ended;

  const Status stopped = server_->Stop(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsTimeout());
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(running.get()) << "the cut-off request gets no answer";
  EXPECT_EQ(handlers_ended, ended_before + 1) << "the cut-off handler was torn down";
}

TEST_F(HttpServerCoreTest, StopBeforeListeningRefusesToListen) {
  HttpServerCore server(network_.executor(), Limits(10s, 60s), TestPages);
  EXPECT_TRUE(server.Stop(1s));
  const Status listening = server.Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "x");
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().Message(), "http: Server closed");
}

TEST_F(HttpServerCoreTest, RequestsThatDoNotArriveInTimeAreDropped) {
  Serve(Limits(200ms, 60s));
  Connection slow(server_->Port());
  slow.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:");
  EXPECT_EQ(slow.ReadToEnd(), "");
}

TEST_F(HttpServerCoreTest, MalformedRequestsAreRefused) {
  Serve();
  Connection client(server_->Port());
  client.Send("NOT HTTP\r\n\r\n");
  const auto answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *answer;
}

TEST_F(HttpServerCoreTest, HeadIsAnsweredWithTheHeaderAlone) {
  Serve();
  Connection client(server_->Port());
  client.Send("HEAD /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_NE(answer->find("Content-Length: 12\r\n"), std::string::npos) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\n")) << *answer;
}

}  // namespace
}  // namespace zelto::common
