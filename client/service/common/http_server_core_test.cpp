/*
 * Runs the HTTP server core on a loopback port that the system picks and drives it through raw
 * socket connections, checking what each client reads back. The page handlers (TestPages,
 * WatchingPages, HeldRequests) record their progress in shared atomics or in a mutex-guarded
 * object. This lets a test wait until a request is inside its handler before it stops the server,
 * opens more connections or hangs up. The global counters are never reset, so each test reads a
 * baseline first and compares against it. The tests cover stopping within a limit, read deadlines,
 * the order in which the connection cap closes connections, the large-body budget, refused
 * callers, hang-up detection, malformed requests and HEAD.
 */
#include "client/service/common/http_server_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// Counted by Ended's destructor, so it counts a handler whether it returned or had its coroutine
// frame destroyed mid-wait.
std::atomic<int> handlers_ended{0};

// Polls every 5ms, at most 2000 times (about 10s), until at least `count` handlers are waiting,
// then requires the count to be exactly `count`.
void AwaitWaitingHandlers(int count) {
  for (int i = 0; i < 2000 && handlers_waiting < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handlers_waiting, count);
}

// "/wait?ms=N" waits N milliseconds, then answers; every other path answers at once.
asio::awaitable<HttpAnswer> TestPages(const HttpRequest& request) {
  // Its destructor runs when the coroutine frame goes away, which includes a server cutting the
  // handler off during its timer wait.
  struct Ended {
    ~Ended() { ++handlers_ended; }
  } ended;
  const std::string_view target = request.target();
  if (target.starts_with("/wait?ms=")) {
    // The delay is everything after the 9 characters of "/wait?ms=", so "/wait?ms=500" waits
    // 500ms.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoi(std::string(target.substr(9)))));
    // Counted after the timer exists and just before the wait, so a test that sees the count knows
    // this request is inside its handler.
    ++handlers_waiting;
    // as_tuple turns a cancelled or failed wait into an error value instead of an exception, so
    // the handler still answers.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return PlainTextAnswer(http::status::ok, "answered " + std::string(target));
}

// "/watch" waits up to half a second for its client to hang up and answers whether it did.
std::atomic<int> clients_seen_gone{0};
// Polls every 10ms for at most 50 rounds, so it answers after about 500ms at the latest, or sooner
// once the client is gone.
asio::awaitable<HttpAnswer> WatchingPages(const HttpRequest&, const ClientPresence& client) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 50 && !client.Gone(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Counted at most once per request, from the state at the end of the watch.
  if (client.Gone()) ++clients_seen_gone;
  co_return PlainTextAnswer(http::status::ok, client.Gone() ? "gone" : "here");
}

// A request header announcing a body of `content_length` bytes; `expect_continue` asks the server to
// confirm that it has read the header.
std::string Head(std::string_view target, std::size_t content_length, bool expect_continue = false) {
  // Only the header is built; callers append any body. For example, Head("/x", 100) ends in
  // "Content-Length: 100\r\n\r\n".
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(content_length) +
         (expect_continue ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n";
}

// The profiling pages' settings: the whole request within `request`, the answer within `answer`.
HttpServerCoreSettings Limits(std::chrono::milliseconds request, std::chrono::milliseconds answer) {
  // Both the header deadline and the whole-request deadline are `request`; every other setting
  // keeps its default.
  return {.header_read = request, .request_read = request, .answer_write = answer};
}

class HttpServerCoreTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Port() then reports; a nonzero port shows that
  // listening succeeded.
  void Serve(HttpServerCoreSettings settings = Limits(10s, 60s)) {
    server_ = std::make_unique<HttpServerCore>(network_.executor(), std::move(settings), TestPages);
    ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
    ASSERT_NE(server_->Port(), 0);
  }

  // The server is destroyed before the network pool the fixture also owns.
  void TearDown() override { server_.reset(); }

  NetworkPool network_{2, "net"};
  std::unique_ptr<HttpServerCore> server_;
};

TEST_F(HttpServerCoreTest, StopClosesIdleConnectionsAndWaitsForRunningRequests) {
  Serve();
  Connection idle(server_->Port());
  ASSERT_TRUE(idle.connected());
  // The counter is global across tests, so the wait below targets one more than its current value.
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=500"}); });
  AwaitWaitingHandlers(waiting_before + 1);

  // The 500ms handler finishes well inside the 3s limit, so Stop succeeds while the idle
  // connection is simply closed.
  EXPECT_TRUE(server_->Stop(3s)) << "idle connections do not hold up a stop";
  const auto reply = running.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "answered /wait?ms=500\n");
  // An empty read to end means the server closed the connection without sending a byte.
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

  // The 60s handler cannot finish in 100ms, so Stop gives up, reports a timeout and tears the
  // handler down.
  const Status stopped = server_->Stop(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsTimeout());
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(running.get()) << "the cut-off request gets no answer";
  // Exactly one more, because only the one cut-off handler was running.
  EXPECT_EQ(handlers_ended, ended_before + 1) << "the cut-off handler was torn down";
}

TEST_F(HttpServerCoreTest, StopBeforeListeningRefusesToListen) {
  HttpServerCore server(network_.executor(), Limits(10s, 60s), TestPages);
  EXPECT_TRUE(server.Stop(1s));
  // A stopped server refuses to start listening later, even though it never listened before.
  const Status listening = server.Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "x");
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().Message(), "http: Server closed");
}

// With 200ms for the whole request, two slow callers are checked: one stops mid-header, and one
// sends 4 of the 100 announced body bytes. Both must be closed without an answer.
TEST_F(HttpServerCoreTest, RequestsThatDoNotArriveInTimeAreDropped) {
  Serve(Limits(200ms, 60s));
  for (const std::string& part :
       {std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1:"), Head("/x", 100) + "body"}) {
    SCOPED_TRACE(part);
    Connection slow(server_->Port());
    slow.Send(part);
    EXPECT_EQ(slow.ReadToEnd(), "");
  }
}

// A new connection is served although the cap is reached.
void ExpectAnswered(Connection& newcomer) {
  newcomer.Send("GET /new HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The newcomer must get a full answer, proving that a slot was made for it.
  const auto reply = newcomer.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "answered /new\n");
}

// With a cap of 2, two idle connections fill the server. The third arrival then closes the one
// that has been idle longest.
TEST_F(HttpServerCoreTest, ConnectionCapClosesTheLongestIdleFirst) {
  auto settings = Limits(10s, 60s);
  settings.max_connections = 2;
  Serve(settings);
  Connection idle_first(server_->Port());
  Connection idle_second(server_->Port());
  // idle_first connected earlier, so it is the longer idle of the two.
  ASSERT_TRUE(idle_second.connected());
  Connection newcomer(server_->Port());
  ExpectAnswered(newcomer);
  EXPECT_EQ(idle_first.ReadToEnd(), "");
  idle_second.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(idle_second.Read()) << "the newer idle connection stays";
}

// With a cap of 2, one connection reads a body and one is being answered. A newcomer closes the
// reading one, because answered connections are never picked.
TEST_F(HttpServerCoreTest, ConnectionCapClosesTheLongestReadingWhenNoneIsIdle) {
  auto settings = Limits(10s, 60s);
  settings.max_connections = 2;
  Serve(settings);
  Connection reading(server_->Port());
  reading.Send(Head("/x", 100, true));
  const auto go_on = reading.Read();  // the header is in: the connection is reading its body
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100u);
  const int waiting_before = handlers_waiting;
  auto answering = std::async(std::launch::async,
                              [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=1000"}); });
  AwaitWaitingHandlers(waiting_before + 1);

  Connection newcomer(server_->Port());
  ExpectAnswered(newcomer);
  EXPECT_EQ(reading.ReadToEnd(), "");
  EXPECT_TRUE(answering.get()) << "a connection being answered is never closed to make room";
}

// With a cap of 1 and that one connection inside its handler, no connection can be closed, so the
// newcomer is closed instead.
TEST_F(HttpServerCoreTest, ConnectionCapClosesANewcomerWhileEveryConnectionIsAnswered) {
  auto settings = Limits(10s, 60s);
  settings.max_connections = 1;
  Serve(settings);
  const int waiting_before = handlers_waiting;
  auto running = std::async(std::launch::async,
                            [port = server_->Port()] { return Fetch(port, {.target = "/wait?ms=1000"}); });
  AwaitWaitingHandlers(waiting_before + 1);
  Connection newcomer(server_->Port());
  newcomer.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(newcomer.ReadToEnd(), "");
  EXPECT_TRUE(running.get());
}

// The budget is 64KiB and each large body is 40KiB. While one is held, a second would need 80KiB,
// so it gets 503. A body of kSmallBodySize bytes skips the budget altogether.
TEST_F(HttpServerCoreTest, LargeBodiesShareTheBudgetAndSmallOnesDoNot) {
  auto settings = Limits(10s, 60s);
  settings.body_budget = 64 * 1024;
  Serve(settings);
  const auto port = server_->Port();
  constexpr std::size_t kLarge = 40 * 1024;
  Connection held(port);
  held.Send(Head("/held", kLarge, true));
  const auto go_on = held.Read();  // its share is taken
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100u);

  Connection refused(port);
  refused.Send(Head("/over", kLarge));
  const auto refusal = refused.Read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503u);
  EXPECT_EQ(refusal->body, "Server busy\n");
  EXPECT_TRUE(refused.ClosedByServer());

  Connection small(port);
  small.Send(Head("/small", HttpServerCore::kSmallBodySize) +
             std::string(HttpServerCore::kSmallBodySize, 'x'));
  ASSERT_TRUE(small.Read());

  // Once the held body is in and answered, its share is free again.
  held.Send(std::string(kLarge, 'x'));
  // After this answer the held body has been read and answered, so its 40KiB share is released
  // before the next large request.
  ASSERT_TRUE(held.Read());
  Connection later(port);
  later.Send(Head("/later", kLarge) + std::string(kLarge, 'x'));
  const auto reply = later.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// The final answer on `connection`, past any interim ones.
std::optional<zelto::testing::http::Reply> ReadFinal(Connection& connection) {
  // Skips interim 1xx replies such as 100 Continue; returns empty once the connection ends.
  auto reply = connection.Read();
  while (reply && reply->status / 100 == 1) reply = connection.Read();
  return reply;
}

TEST_F(HttpServerCoreTest, HandlersLearnWhetherTheirClientHungUp) {
  // Uses the handler that watches for hang-ups, instead of the fixture's Serve and TestPages.
  server_ = std::make_unique<HttpServerCore>(network_.executor(), Limits(10s, 60s), WatchingPages);
  ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
  const std::string request = "GET /watch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string old_request = "GET /watch HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool half_close;  // else the client stays
    int answers;
  };
  // In these cases the client keeps its connection open or only half-closes it, and each answer
  // must read "here". `answers` counts the requests sent, including pipelined ones.
  for (const Case& staying : {
           Case{"a pipelined next request", request + request, false, 2},
           Case{"a half close", request, true, 1},
           Case{"a half close after a pipelined next request", request + request, true, 2},
           Case{"a half close of an HTTP/1.0 client", old_request, true, 1},
       }) {
    SCOPED_TRACE(staying.name);
    Connection client(server_->Port());
    client.Send(staying.sent);
    if (staying.half_close) client.ShutdownSend();
    for (int i = 0; i < staying.answers; ++i) {
      const auto reply = ReadFinal(client);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "here\n");
    }
  }
  // A full close must be seen whether it follows a whole request, one stray byte, or a partial
  // next request. The Connection is closed at the end of the inner block.
  for (const std::string& sent : {request, request + "G", request + request.substr(0, 20)}) {
    SCOPED_TRACE(sent);
    const int gone_before = clients_seen_gone;
    {
      Connection leaving(server_->Port());
      leaving.Send(sent);
    }
    // Waits up to about 1s, which covers the watch's roughly 500ms.
    for (int i = 0; i < 200 && clients_seen_gone == gone_before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clients_seen_gone, gone_before + 1) << "a close is seen whatever came before it";
  }
}

// "/held..." requests wait until the test lets them go, other requests are answered at once; each answers
// whether its client is still there. Counts the wake-ups of each request's hang-up watch.
class HeldRequests : public std::enable_shared_from_this<HeldRequests> {
 public:
  // Captures a shared_ptr, so this object outlives every copy of the handler that the server
  // keeps.
  WatchedHttpHandler Handler() {
    return [self = shared_from_this()](const HttpRequest& request, const ClientPresence& client) {
      return self->Answer(request, client);
    };
  }
  // Installed as the server's watch_woke hook, which is called with a request target. It counts
  // calls per target and wakes any Await.
  std::function<void(std::string_view)> WatchWoke() {
    return [self = shared_from_this()](std::string_view target) {
      std::lock_guard lock(self->mutex_);
      ++self->wake_ups_[std::string(target)];
      self->changed_.notify_all();
    };
  }

  // Each Await waits up to 10s and returns false on timeout.
  bool AwaitHeld(int count) {
    return Await([&] { return held_ == count; });
  }
  bool AwaitWakeUp(const std::string& target) {
    return Await([&] { return wake_ups_.contains(target); });
  }
  bool AwaitAnswered(const std::string& target) {
    return Await([&] { return seen_gone_.contains(target); });
  }
  // Runs each stored cancel and clears the list, so a second call does nothing.
  void LetGo() {
    std::lock_guard lock(mutex_);
    for (const auto& let_go : held_timers_) let_go();
    held_timers_.clear();
  }
  int WakeUps(const std::string& target) {
    std::lock_guard lock(mutex_);
    // Returns 0 for a target whose watch never woke.
    return wake_ups_.contains(target) ? wake_ups_.at(target) : 0;
  }
  bool SeenGone(const std::string& target) {
    std::lock_guard lock(mutex_);
    // False both when the client stayed and when the target has not been answered yet.
    return seen_gone_.contains(target) && seen_gone_.at(target);
  }

 private:
  // Held requests park on a 30s timer that LetGo cancels. The cancelled wait returns an error
  // value, and the handler then records and answers whether the client is gone.
  asio::awaitable<HttpAnswer> Answer(const HttpRequest& request, const ClientPresence& client) {
    const std::string target(request.target());
    if (target.starts_with("/held")) {
      const auto executor = co_await asio::this_coro::executor;
      // Held by shared_ptr so the cancel closure below keeps the timer alive after this frame
      // ends.
      auto timer = std::make_shared<asio::steady_timer>(executor, 30s);
      {
        std::lock_guard lock(mutex_);
        ++held_;
        // The cancel is posted to the handler's executor, so the timer is touched only there and
        // not on the test thread.
        held_timers_.push_back([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
        changed_.notify_all();
      }
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is written; AwaitAnswered waits for this entry.
      seen_gone_[target] = client.Gone();
      changed_.notify_all();
    }
    co_return PlainTextAnswer(http::status::ok, client.Gone() ? "gone" : "here");
  }

  template <typename Condition>
  bool Await(Condition condition) {
    std::unique_lock lock(mutex_);
    // Waits for the predicate with mutex_ held; every writer notifies changed_ under the same
    // mutex.
    return changed_.wait_for(lock, 10s, condition);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  std::vector<std::function<void()>> held_timers_;
  std::map<std::string, int> wake_ups_;
  std::map<std::string, bool> seen_gone_;
};

// A client that stays readable while its request is answered (an end of stream, a next request's bytes) or
// goes away wakes the hang-up watch only when its end changes, never in a loop, and gets the answers it got
// before.
TEST_F(HttpServerCoreTest, TheHangUpWatchWakesOnlyWhenTheClientChanges) {
  // The end of stream, then the reset that a probe after it may bring.
  constexpr int kMaxWakeUps = 2;
  // Must be owned by a shared_ptr, because Handler and WatchWoke call shared_from_this.
  auto held = std::make_shared<HeldRequests>();
  auto settings = Limits(10s, 60s);
  settings.test_hooks.watch_woke = held->WatchWoke();
  server_ = std::make_unique<HttpServerCore>(network_.executor(), std::move(settings), held->Handler());
  ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
  enum class Move { kNone, kHalfClose, kNextRequest, kHangUp };
  struct Case {
    std::string target;
    const char* version;
    Move move;
    bool wakes;                        // the move changes the client's end
    std::vector<std::string> answers;  // final answers, in order
  };
  // Half-closing and hanging up change the client's end, so the watch must wake. Staying put or
  // sending a next request early does not change it.
  const std::vector<Case> cases = {
      {"/held/keeps-its-connection", "1.1", Move::kNone, false, {"here\n"}},
      {"/held/half-closes", "1.1", Move::kHalfClose, true, {"here\n"}},
      {"/held/half-closes-over-1.0", "1.0", Move::kHalfClose, true, {"here\n"}},
      {"/held/sends-its-next-request-early", "1.1", Move::kNextRequest, false, {"here\n", "here\n"}},
      {"/held/hangs-up", "1.1", Move::kHangUp, true, {}},
  };
  const auto request = [](const std::string& target, const char* version) {
    return "GET " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n";
  };
  std::vector<std::unique_ptr<Connection>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Connection>(server_->Port()));
    clients.back()->Send(request(c.target, c.version));
  }
  // All five requests are inside the handler before any client moves, so every move happens while
  // its request is held.
  ASSERT_TRUE(held->AwaitHeld(static_cast<int>(cases.size())));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    switch (cases[i].move) {
      case Move::kNone:
        break;
      case Move::kHalfClose:
        clients[i]->ShutdownSend();
        break;
      case Move::kNextRequest:
        clients[i]->Send(request("/next", "1.1"));
        break;
      case Move::kHangUp:
        // Destroying the Connection closes its socket.
        clients[i].reset();
        break;
    }
  }
  for (const Case& c : cases) {
    if (c.wakes) {
      EXPECT_TRUE(held->AwaitWakeUp(c.target)) << c.target;
    }
  }
  // Held on: a watch that looped would wake thousands of times meanwhile.
  std::this_thread::sleep_for(2s);
  // After the 2s pause, every held request is released at once.
  held->LetGo();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(held->AwaitAnswered(c.target));
    // Only the client that hung up is seen gone; a half-closed client still counts as present.
    EXPECT_EQ(held->SeenGone(c.target), c.move == Move::kHangUp);
    // The hang-up case expects no answers. The early next request expects a second "here", which
    // comes from "/next".
    for (const std::string& expected : c.answers) {
      const auto reply = ReadFinal(*clients[i]);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, expected);
    }
    // More than two wake-ups for one request would mean the watch kept waking without any change.
    EXPECT_LE(held->WakeUps(c.target), kMaxWakeUps);
  }
  EXPECT_LE(held->WakeUps("/next"), kMaxWakeUps);
  server_.reset();
}

TEST_F(HttpServerCoreTest, RefusedCallersAreAnsweredAtOnceAndTakeNothingFromAdmittedOnes) {
  // Shared so the copy of the admission lambda stored in the settings sees each change made by the
  // test.
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  auto settings = Limits(10s, 60s);
  settings.max_connections = 3;
  settings.body_budget = 64 * 1024;
  settings.admit_connection = [refusing](const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint&) {
    return !refusing->load();
  };
  // With a cap of 3 and a 64KiB budget, the held and idle connections below leave one slot and
  // 24KiB.
  Serve(settings);
  const auto port = server_->Port();
  constexpr std::size_t kHeld = 40 * 1024;
  Connection held(port);  // reading a large body, its share of the budget taken
  held.Send(Head("/held", kHeld, true));
  const auto go_on = held.Read();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100u);
  Connection idle(port);  // waiting for its next request
  idle.Send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(idle.Read());

  refusing->store(true);
  for (int i = 0; i < 20; ++i) {
    Connection refused(port);
    // The header announces 1MiB but only 1000 bytes follow. The 403 must arrive and the connection
    // must close anyway.
    refused.Send(Head("/refused", 1024 * 1024) + std::string(1000, 'x'));
    const auto answer = refused.ReadToEnd();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 403 Forbidden\r\n")) << *answer;
    EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  }
  refusing->store(false);

  // Neither a slot nor budget was taken: a third large body fits, and nobody was closed for it.
  Connection newcomer(port);
  // 40KiB held plus 20KiB is 60KiB, within 64KiB, and this is the third of three slots. It fits
  // only if the refused callers left no share or slot behind.
  constexpr std::size_t kNew = 20 * 1024;
  newcomer.Send(Head("/new", kNew) + std::string(kNew, 'x'));
  const auto reply = newcomer.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  idle.Send("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(idle.Read()) << "the idle caller stays";
  held.Send(std::string(kHeld, 'x'));
  const auto held_reply = held.Read();
  ASSERT_TRUE(held_reply) << "the body being read stays";
  EXPECT_EQ(held_reply->status, 200u);
}

// A stop without time left cuts off a connection that is registered but whose task has not taken its first
// step. The task's strand is held from before the stop until the task has been started, and the task is
// started only once the stop has sent its cut-off, so the cut-off meets the task between its start and its
// first step.
TEST_F(HttpServerCoreTest, StopWithNoTimeLeftWhileAcceptingEndsCleanly) {
  // These promises hand the task's start function, the cut-off signal and the strand release
  // between the hooks and the test.
  std::promise<std::function<void()>> task_start;
  std::promise<void> cut_off_sent;
  std::promise<void> strand_free;
  auto settings = Limits(10s, 60s);
  settings.test_hooks.start_task = [&task_start, strand_held = strand_free.get_future().share()](
                                       const asio::any_io_executor& strand, std::function<void()> start) {
    asio::post(strand, [strand_held] { strand_held.wait_for(10s); });
    task_start.set_value(std::move(start));
  };
  settings.test_hooks.cut_off_sent = [&cut_off_sent] { cut_off_sent.set_value(); };
  server_ = std::make_unique<HttpServerCore>(network_.executor(), std::move(settings), TestPages);
  ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
  Connection caller(server_->Port());
  caller.Send("GET /wait?ms=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto registered = task_start.get_future();
  ASSERT_EQ(registered.wait_for(10s), std::future_status::ready);

  // Stop blocks until it ends, so it runs on another thread while the test sequences the hooks.
  auto stopping = std::async(std::launch::async, [this] { return server_->Stop(0s); });
  EXPECT_EQ(cut_off_sent.get_future().wait_for(10s), std::future_status::ready);
  registered.get()();
  strand_free.set_value();
  const Status stopped = stopping.get();
  ASSERT_FALSE(stopped);
  // With no time left, Stop reports a timeout even though the connection is cut off.
  EXPECT_TRUE(stopped.error().IsTimeout());
  EXPECT_EQ(caller.ReadToEnd(), "") << "the cut-off connection is closed without an answer";
}

TEST_F(HttpServerCoreTest, MalformedRequestsAreRefused) {
  Serve();
  Connection client(server_->Port());
  // Sends a request line that is not HTTP.
  client.Send("NOT HTTP\r\n\r\n");
  const auto answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  // The read to end shows a 400 answer followed by the server closing the connection.
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *answer;
}

TEST_F(HttpServerCoreTest, HeadIsAnsweredWithTheHeaderAlone) {
  Serve();
  Connection client(server_->Port());
  // Connection: close makes the server end the connection after its answer, so the read to end
  // returns.
  client.Send("HEAD /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto answer = client.ReadToEnd();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  // 12 is the length of the body a GET would have, "answered /x\n": 9 + 2 + 1 bytes.
  EXPECT_NE(answer->find("Content-Length: 12\r\n"), std::string::npos) << *answer;
  // The answer ends right after the header's blank line, with no body bytes.
  EXPECT_TRUE(answer->ends_with("\r\n\r\n")) << *answer;
}

}  // namespace
}  // namespace zelto::common
