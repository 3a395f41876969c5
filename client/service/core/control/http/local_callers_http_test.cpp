// Needs root: clients run as other users through setpriv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/http/http_server.h"
#include "client/service/core/control/http/testing/fake_actions.h"
#include "client/service/core/control/vpn/capture_unavailable.h"
#include "client/service/core/debug/profiling_server.h"
#include "tests/support/other_user.h"

namespace zelto::control {
namespace {

namespace asio = boost::asio;

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr uid_t kPerson = 4242;  // the user the session lookup knows

// The session lookup given to both servers: only kPerson has a session, so kNobody must be
// refused.
bool HasSession(uid_t uid) {
  return uid == kPerson;
}

// Unless `profiling` is set, a call goes to the HTTP server's port; with it set, the call goes to
// the profiling endpoint.
struct Call {
  std::string method;
  std::string path;
  std::string body{};
  bool profiling = false;  // to the profiling endpoint
};

class LocalCallersHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The VPN module is installed before the server starts because the metrics document reads it.
    vpn_.Emplace(CaptureUnavailableDeps(blocking_));
    // Registered actions count their echo calls, which lets the test see whether an action ran.
    actions_ = &testing::RegisterTestActions();
    ASSERT_TRUE(server_.Start());
    profiling_.Start(network_.executor());
    ASSERT_NE(profiling_.Port(), 0);
  }

  int StatusAs(uid_t uid, const Call& call) {
    // Both servers bind port 0, so the real port is read from each one after it has started.
    const std::uint16_t port = call.profiling ? profiling_.Port() : server_.Port();
    return zelto::testing::HttpStatusAsUser(
        uid, call.method, "http://127.0.0.1:" + std::to_string(port) + call.path, call.body);
  }

  common::NetworkPool network_{2, "net"};
  common::BlockingPool blocking_{2, std::chrono::seconds(1), "blocking"};
  common::OwnedModule<VPNManager> vpn_;  // the metrics document reads it
  testing::TestActions* actions_ = nullptr;
  HTTPServer server_{"127.0.0.1:0", false, ServerThreads{network_.executor()}, std::nullopt, HasSession};
  debug::ProfilingEndpoint profiling_{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                      std::nullopt, HasSession};
};

// Every endpoint must answer 200 to root and to the user with a session, and 403 to nobody. A
// refused call must run no action.
TEST_F(LocalCallersHTTPTest, OnlyRootAndUsersWithASessionAreServed) {
  const std::vector<Call> calls{
      {"POST", "/core", R"({"action":"echo","params":{"n":1}})"},
      {"POST", "/action/echo", "{}"},
      {"POST", "/api/exec", R"({"action":"log_in","params":{}})"},
      {"GET", "/metrics"},
      {"GET", "/ping"},
      {"GET", "/debug/pprof/cmdline", "", true},
  };
  for (const Call& call : calls) {
    for (const uid_t uid : {kRoot, kPerson}) {
      EXPECT_EQ(StatusAs(uid, call), 200) << call.path << " as " << uid;
    }
    // The snapshot is taken after the allowed calls, so only the nobody call could move the
    // counter.
    const int echo_calls = actions_->echo_calls.load();
    EXPECT_EQ(StatusAs(kNobody, call), 403) << call.path;
    EXPECT_EQ(actions_->echo_calls.load(), echo_calls) << call.path << " ran for nobody";
  }
}

}  // namespace
}  // namespace zelto::control
