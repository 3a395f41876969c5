/*
 * Tests run a real HTTPServer on a free loopback port and talk to it in raw HTTP/1.1 text built by
 * Encode, with fake actions (echo, slow, throw, status) registered so each test can count echo
 * calls and hold slow actions behind a gate. The fixture builds the VPN module, registers the
 * actions, resets the slow gate, takes an echo baseline and starts the server before any request,
 * and TearDown opens the gate so Stop can finish. The tests cover the route table, the body limit,
 * pipelining, lane isolation, failure isolation, the metrics document and a graceful stop.
 * HTTPRoutes::Busy and the Origin and Host guards are also tested directly, without a server.
 */
#include "client/service/core/control/http/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_routes.h"
#include "client/service/core/control/http/request_guards.h"
#include "client/service/core/control/http/testing/fake_actions.h"
#include "client/service/core/control/vpn/capture_unavailable.h"
#include "tests/support/http_test_client.h"

namespace zelto::control {
namespace {

using Client = zelto::testing::http::Connection;
using zelto::testing::http::Reply;

// Field order matters: the cases brace-initialise it positionally, so {"GET", "/ping"} sets method
// and target and leaves an empty, sized body.
struct RequestSpec {
  std::string method = "POST";
  std::string target;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // a "Host" here replaces the loopback one
  bool sized = true;                                           // false: the body goes in one chunk
};

std::string Encode(const RequestSpec& spec, std::uint16_t port) {
  std::string text = spec.method + " " + spec.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : spec.headers) {
    has_host = has_host || name == "Host";
    text += name + ": " + value + "\r\n";
  }
  if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The whole body goes out as one chunk, its size in hex, followed by the terminating zero chunk;
  // "garbage" becomes "7\r\ngarbage\r\n0\r\n\r\n".
  if (!spec.sized) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", spec.body.size());
    return text + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + spec.body + "\r\n0\r\n\r\n";
  }
  // A POST with no body still states "Content-Length: 0", so the server sees a sized empty body; a
  // GET with no body sends no length at all.
  if (!spec.body.empty() || spec.method == "POST")
    text += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  return text + "\r\n" + spec.body;
}

// Each test gets a fresh server and a fresh set of pools, torn down in reverse member order.
class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vpn_.Emplace(CaptureUnavailableDeps(blocking_));
    actions_ = &testing::RegisterTestActions();
    actions_->ResetSlow();
    echo_calls_at_start_ = actions_->echo_calls.load();
    server_ = std::make_unique<HTTPServer>("127.0.0.1:0", false, ServerThreads{network_.executor()});
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  // A slow action left waiting by a failed test must not hold up the server's stop.
  void TearDown() override { actions_->slow_release.Open(); }

  // One new connection per call, so no exchange depends on an earlier one; an empty result means
  // no reply was read, for example because the server closed the connection.
  std::optional<Reply> Exchange(const RequestSpec& spec) {
    Client client(port_);
    client.Send(Encode(spec, port_));
    return client.Read();
  }

  // Counted from the SetUp baseline, so echo calls made before this test started don't count.
  int EchoCallsSinceStart() const { return actions_->echo_calls.load() - echo_calls_at_start_; }

  // Declared before server_ so it is destroyed after it: the server's sockets run on this pool,
  // which must outlive the server. Its two threads are fewer than the three slow requests used
  // below.
  common::NetworkPool network_{2, "net"};
  common::BlockingPool blocking_{2, std::chrono::seconds(1), "blocking"};
  common::OwnedModule<VPNManager> vpn_;  // the metrics document reads it, as in the service
  testing::TestActions* actions_ = nullptr;
  int echo_calls_at_start_ = 0;
  std::unique_ptr<HTTPServer> server_;
  std::uint16_t port_ = 0;
};

// Content type of the plain-text error answers (404, 405, 400 and 403).
const std::string kPlainText = "text/plain; charset=utf-8";

// Depth equals `levels`: Nested(2) is "[[]]".
std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
// 100,000 nested arrays in the parameters (about 200 KB).
std::string DeepParams() {
  // Wrapped in one object, so the parameters are 100,001 levels deep, far over the 64-level limit.
  return R"({"a":)" + Nested(100000) + "}";
}
std::string DeepBody() {
  return R"({"action":"echo","params":)" + DeepParams() + "}";
}

TEST_F(HTTPServerTest, AnswersEachRouteAsSpecified) {
  struct Case {
    const char* name;
    RequestSpec request;
    unsigned status;
    std::optional<std::string> body;  // exact, when given
    std::map<std::string, std::string> headers;
    bool runs_echo = false;
  };
  const std::map<std::string, std::string> plain = {{"content-type", kPlainText},
                                                    {"x-content-type-options", "nosniff"}};
  const std::map<std::string, std::string> json = {{"content-type", "application/json"}};
  // In "core params 64 deep" the body object is level 1, "params" level 2 and Nested(62) adds 62,
  // for exactly 64 levels, the deepest that is still accepted.
  const std::vector<Case> cases = {
      {"ping", {"GET", "/ping"}, 200, "pong", {}},
      {"ping any method", {"DELETE", "/ping"}, 200, "pong", {}},
      {"unknown path", {"GET", "/nowhere"}, 404, "404 page not found\n", plain},
      {"core needs POST", {"GET", "/core"}, 405, "Method not allowed\n", plain},
      {"core preflight",
       {"OPTIONS", "/core", "", {{"Origin", "http://localhost:1420"}}},
       204,
       "",
       {{"access-control-allow-origin", "http://localhost:1420"},
        {"access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"access-control-allow-headers", "Content-Type, Authorization"},
        {"access-control-allow-credentials", "true"}}},
      {"unknown control action",
       {"POST", "/core", R"({"action":"Status"})"},
       200,
       "{\"code\":400,\"message\":\"Unsupported action\",\"data\":null}\n",
       json},
      {"core keys ignore case",
       {"POST", "/core", R"({"Action":"echo","Params":{"a":1}})"},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{\"a\":1}}\n",
       json,
       true},
      {"core with CORS on a local origin",
       {"POST", "/core", R"({"action":"echo"})", {{"Origin", "https://127.0.0.1"}}},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{}}\n",
       {{"access-control-allow-origin", "https://127.0.0.1"}},
       true},
      {"core empty body", {"POST", "/core", ""}, 400, "Invalid JSON body\n", plain},
      {"core params not an object",
       {"POST", "/core", R"({"action":"echo","params":[1]})"},
       400,
       "Invalid JSON body\n",
       plain},
      {"core without action", {"POST", "/core", R"({"params":{}})"}, 400, "Action required\n", plain},
      {"HTML characters escaped",
       {"POST", "/action/echo", R"({"x":"<a&b>"})"},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{\"x\":\"\\u003ca\\u0026b\\u003e\"}}\n",
       json,
       true},
      {"action path form, query dropped",
       {"POST", "/action/echo?x=1"},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{}}\n",
       json,
       true},
      {"action name percent-decoded",
       {"POST", "/action/ec%68o"},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{}}\n",
       json,
       true},
      {"action unsized body ignored",
       {"POST", "/action/echo", "garbage", {}, false},
       200,
       "{\"code\":0,\"message\":\"echo\",\"data\":{}}\n",
       json,
       true},
      {"action body not an object", {"POST", "/action/echo", "[1]"}, 400, "Invalid JSON body\n", plain},
      // Deeper than 64 levels: refused while parsing, before anything copies or prints it.
      {"core deep params", {"POST", "/core", DeepBody()}, 400, "Invalid JSON body\n", plain},
      {"action deep body", {"POST", "/action/echo", DeepParams()}, 400, "Invalid JSON body\n", plain},
      {"cloud deep params", {"POST", "/api/exec", DeepBody()}, 400, "Invalid JSON body\n", plain},
      {"core params 64 deep",
       {"POST", "/core", R"({"action":"echo","params":{"a":)" + Nested(62) + "}}"},
       200,
       R"({"code":0,"message":"echo","data":{"a":)" + Nested(62) + "}}\n",
       json,
       true},
      {"action without name", {"POST", "/action/"}, 400, "Action required\n", plain},
      {"action preflight is not allowed",
       {"OPTIONS", "/action/echo", "", {{"Origin", "http://localhost"}}},
       405,
       "Method not allowed\n",
       plain},
      {"unknown cloud action",
       {"POST", "/api/exec", R"({"action":"log_in","params":{"email":"a"}})"},
       200,
       "{\"code\":400,\"message\":\"Unknown action: log_in\"}\n",
       json},
      {"cloud action required", {"POST", "/api/exec", "{}"}, 400, "Action required\n", plain},
      {"cloud needs POST", {"GET", "/api/exec"}, 405, "Method not allowed\n", plain},
      {"foreign origin on core",
       {"POST", "/core", R"({"action":"echo"})", {{"Origin", "http://localhost.example.org"}}},
       403,
       std::nullopt,
       plain},
      {"origin null on action",
       {"POST", "/action/echo", "{}", {{"Origin", "null"}}},
       403,
       std::nullopt,
       plain},
      {"foreign Host",
       {"POST", "/core", R"({"action":"echo"})", {{"Host", "evil.example"}}},
       403,
       std::nullopt,
       plain},
      {"foreign Host with our port",
       {"GET", "/ping", "", {{"Host", "evil.example:" + std::to_string(port_)}}},
       403,
       std::nullopt,
       plain},
  };
  // The cases share one server, so each case checks its own echo-call delta rather than a running
  // total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int echo_calls_before = actions_->echo_calls.load();
    const auto reply = Exchange(c.request);
    // ASSERT stops the whole test at the first case that gets no reply; SCOPED_TRACE names that
    // case.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    // The 403 cases give no body, so only their status and content type are compared.
    if (c.body) {
      EXPECT_EQ(reply->body, *c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->Header(name), value) << name;
    EXPECT_EQ(actions_->echo_calls.load() - echo_calls_before, c.runs_echo ? 1 : 0);
  }
}

// 2097152 bytes is 2 MiB, twice the limit. The server answers 413 from the header alone, closes
// the connection and never calls the handler.
TEST_F(HTTPServerTest, RefusesBodiesOverOneMebibyte) {
  Client client(port_);
  // Only the head is sent: the declared length alone must be refused.
  client.Send("POST /action/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nContent-Length: 2097152\r\n\r\n");
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 413u);
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(EchoCallsSinceStart(), 0);
}

// Three requests go out in one send. Replies arriving in the order sent show the connection serves
// them one after another.
TEST_F(HTTPServerTest, ServesRequestsOnOneConnectionInTurn) {
  Client client(port_);
  client.Send(Encode({"POST", "/action/echo", R"({"n":1})"}, port_) + Encode({"GET", "/ping"}, port_) +
              Encode({"POST", "/core", R"({"action":"echo","params":{"n":3}})"}, port_));
  const std::vector<std::string> expected = {"{\"code\":0,\"message\":\"echo\",\"data\":{\"n\":1}}\n", "pong",
                                             "{\"code\":0,\"message\":\"echo\",\"data\":{\"n\":3}}\n"};
  for (const auto& body : expected) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, body);
  }
}

// Each slow request blocks one handler thread until slow_release opens; /ping and /metrics must
// still answer meanwhile.
TEST_F(HTTPServerTest, SlowActionsDoNotHoldUpOtherConnections) {
  // More blocked actions than the event loop has threads.
  constexpr int kSlowRequests = 3;
  std::vector<std::future<std::optional<Reply>>> slow;
  for (int i = 0; i < kSlowRequests; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return Exchange({"POST", "/action/slow"}); }));
  }
  // Every slow request is waited for until it runs, so the later answers are known to come while
  // all three are blocked.
  ASSERT_TRUE(actions_->slow_started.Wait(kSlowRequests));

  const auto ping = Exchange({"GET", "/ping"});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, "pong");
  const auto metrics = Exchange({"GET", "/metrics"});
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->status, 200u);

  actions_->slow_release.Open();
  for (auto& pending : slow) {
    const auto slow_reply = pending.get();
    ASSERT_TRUE(slow_reply.has_value());
    EXPECT_EQ(slow_reply->body, "{\"code\":0,\"message\":\"slow\",\"data\":null}\n");
  }
}

// Slow actions fill every thread they may have and more wait behind them; the quick routes and actions
// still answer at once.
TEST_F(HTTPServerTest, QuickActionsAnswerWhileSlowOnesHoldAllTheirThreads) {
  // 40 requests against 16 slow workers: 16 run and 24 wait in the slow lane's queue (bound 64),
  // so none is refused as busy. The waits below therefore expect only 16 to start.
  constexpr int kSlowWorkers = 16;  // the server's bound for slow handlers
  constexpr int kSlowRequests = 40;
  std::vector<std::future<std::optional<Reply>>> slow;
  for (int i = 0; i < kSlowRequests; ++i) {
    // Alternating the /action path form and the /core form shows both are sent to the slow lane.
    const RequestSpec spec = i % 2 == 0 ? RequestSpec{"POST", "/action/slow"}
                                        : RequestSpec{"POST", "/core", R"({"action":"slow"})"};
    slow.push_back(std::async(std::launch::async, [this, spec] { return Exchange(spec); }));
  }
  ASSERT_TRUE(actions_->slow_started.Wait(kSlowWorkers));

  const std::vector<RequestSpec> quick = {
      {"GET", "/ping"},
      {"GET", "/metrics"},
      {"POST", "/core", R"({"action":"status"})"},
      {"POST", "/action/status"},
      {"POST", "/core", R"({"action":"echo","params":{"n":1}})"},
  };
  // Three rounds of quick requests, each on its own connection; all must answer 200 while the slow
  // lane is full.
  for (int round = 0; round < 3; ++round) {
    for (const auto& spec : quick) {
      const auto reply = Exchange(spec);
      ASSERT_TRUE(reply.has_value()) << spec.target;
      EXPECT_EQ(reply->status, 200u) << spec.target;
    }
  }
  // Still held: every answer above came while the slow ones waited.
  for (auto& pending : slow)
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Only after the gate opens can the 24 queued requests run, once threads free up; each must
  // still get the slow answer.
  actions_->slow_release.Open();
  for (auto& pending : slow) {
    const auto slow_reply = pending.get();
    ASSERT_TRUE(slow_reply.has_value());
    EXPECT_EQ(slow_reply->body, "{\"code\":0,\"message\":\"slow\",\"data\":null}\n");
  }
}

// The throwing handler's connection is closed with no answer (Read returns nothing). A new
// connection right after still gets "pong".
TEST_F(HTTPServerTest, FailingHandlerEndsOnlyItsOwnConnection) {
  Client client(port_);
  client.Send(Encode({"POST", "/action/throw"}, port_));
  EXPECT_FALSE(client.Read().has_value());

  const auto ping = Exchange({"GET", "/ping"});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, "pong");
}

// ordered_json keeps keys in document order, so the section list below checks order, not just
// presence.
TEST_F(HTTPServerTest, MetricsDocumentIsIndentedWithSectionsInOrder) {
  const auto reply = Exchange({"GET", "/metrics"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->Header("content-type"), "application/json");
  EXPECT_EQ(reply->Header("cache-control"), "no-cache");
  EXPECT_TRUE(reply->body.starts_with("{\n  \"timestamp\": \"")) << reply->body;
  EXPECT_TRUE(reply->body.ends_with("}\n"));

  const auto document = nlohmann::ordered_json::parse(reply->body);
  std::vector<std::string> sections;
  for (const auto& [key, value] : document.items()) sections.push_back(key);
  // No provider and no tunnel here: "tun" and "j6" are left out.
  EXPECT_EQ(sections, (std::vector<std::string>{"timestamp", "uptime", "runtime", "control", "dns", "log"}));
  EXPECT_EQ(document["control"]["manager"]["state"], "disconnected");
  EXPECT_EQ(document["dns"]["computed"],
            (nlohmann::ordered_json{{"hit_rate", 0.0}, {"error_rate", 0.0}, {"noise_ratio", 0.0}}));
  const auto& runtime = document["runtime"];
  EXPECT_GT(runtime["num_threads"].get<int>(), 1);  // the server's own threads are live
  EXPECT_GE(runtime["num_cpu"].get<int>(), runtime["max_procs"].get<int>());
  EXPECT_TRUE(runtime["heap_sys"].is_number_unsigned());
  EXPECT_EQ(document["log"].size(), 7u);
}

// The idle connection is opened before the stop begins; it must be closed, while the one running
// slow request must still be answered.
TEST_F(HTTPServerTest, StopClosesIdleConnectionsAndFinishesRunningRequests) {
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  auto slow = std::async(std::launch::async, [this] { return Exchange({"POST", "/action/slow"}); });
  ASSERT_TRUE(actions_->slow_started.Wait(1));

  // Stop runs on its own thread because it waits, up to its 5 s limit, for the blocked slow
  // request.
  auto stopped = std::async(std::launch::async, [this] { return server_->Stop(); });
  // Once new connections are refused the stop is under way; only then may the running request finish.
  bool refusing = false;
  // Polls up to 500 times at 10 ms, about 5 s, until connecting fails, which shows the listener is
  // closed.
  for (int attempt = 0; attempt < 500 && !refusing; ++attempt) {
    refusing = !Client(port_).connected();
    if (!refusing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(refusing);
  actions_->slow_release.Open();
  const auto slow_reply = slow.get();
  ASSERT_TRUE(slow_reply.has_value());
  EXPECT_EQ(slow_reply->status, 200u);
  // A reply finished during shutdown says "Connection: close", so the client does not reuse the
  // connection.
  EXPECT_EQ(slow_reply->Header("connection"), "close");
  // Success: the slow request finished within the shutdown limit.
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(idle.ClosedByServer());
}

// The second server's bind on the same port must fail, and the error text must name the listen
// address. first is destroyed after second and, being started, is stopped by its destructor.
TEST(HTTPServer, SecondServerOnTheSamePortFailsToStart) {
  common::NetworkPool network(1, "net");
  const ServerThreads threads{network.executor()};
  HTTPServer first("127.0.0.1:0", false, threads);
  ASSERT_TRUE(first.Start());
  HTTPServer second("127.0.0.1:" + std::to_string(first.Port()), false, threads);
  const auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("listen tcp 127.0.0.1:"), std::string::npos);
}

// The busy answer keeps each route's envelope and the checks and headers its callers rely on.
TEST(HTTPRoutes, BusyAnswersInTheRoutesEnvelope) {
  // HTTPRoutes is built alone for port 1777 outside router mode, so Busy is checked without a
  // server or a full lane.
  const HTTPRoutes routes(1777, false);
  struct Case {
    const char* target;
    const char* host;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/core", "127.0.0.1:1777", 503,
       "{\"code\":503,\"message\":\"Service busy, try again later\",\"data\":null}\n"},
      {"/action/status", "127.0.0.1:1777", 503,
       "{\"code\":503,\"message\":\"Service busy, try again later\",\"data\":null}\n"},
      {"/api/exec", "127.0.0.1:1777", 503, "{\"code\":503,\"message\":\"Service busy, try again later\"}\n"},
      {"/api/exec", "evil.example:1777", 403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HTTPRequest request{boost::beast::http::verb::post, c.target, 11};
    request.set(boost::beast::http::field::host, c.host);
    request.set(boost::beast::http::field::origin, "http://localhost:1420");
    // Busy still applies the route's Host check: the foreign Host on /api/exec gets 403, not 503.
    const HTTPResponse busy = routes.Busy(request);
    EXPECT_EQ(busy.result_int(), c.status);
    EXPECT_EQ(busy.body(), c.body);
    // Each 503 answer is JSON in the route's own envelope; /api/exec's envelope has no "data"
    // field.
    if (c.status == 503) {
      EXPECT_EQ(busy[boost::beast::http::field::content_type], "application/json");
      // The /action/status answer is not checked for a CORS header.
      if (std::string_view(c.target) != "/action/status")
        EXPECT_EQ(busy[boost::beast::http::field::access_control_allow_origin], "http://localhost:1420");
    }
  }
}

TEST(RequestGuards, LocalOrigins) {
  const std::string webview = std::string(WebViewOriginHost());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"http://localhost", true},
      {"http://localhost:1420", true},
      {"https://127.0.0.1", true},
      {"http://" + webview, true},
      {"https://" + webview + ":8443", true},
      {"http://localhost.example.org", false},
      {"http://127.0.0.1.example.org:80", false},
      {"null", false},
      {"ftp://localhost", false},
      {"http://localhost:", false},
      {"http://localhost:14a0", false},
      {"http://localhost/", false},
      {"http://user@localhost", false},
      {"localhost", false},
  };
  for (const auto& [origin, local] : cases) EXPECT_EQ(IsLocalOrigin(origin), local) << origin;
}

// The Host must carry the server's own port, here 1777. The name matches without regard to case,
// and bracketed IPv6 loopback is accepted; an empty Host is refused.
TEST(RequestGuards, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:1777", true},     {"localhost:1777", true},       {"LocalHost:1777", true},
      {"[::1]:1777", true},         {"127.0.0.1", false},           {"127.0.0.1:1778", false},
      {"evil.example:1777", false}, {"localhost.evil:1777", false}, {"", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(IsLoopbackHost(host, 1777), allowed) << host;
}

}  // namespace
}  // namespace zelto::control
