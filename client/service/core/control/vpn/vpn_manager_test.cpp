/*
 * Tests VPNManager through ManagerFixture's fakes: a network provider that records Pause calls and
 * route presence, a proxy factory whose proxies expose their tunnel events, a watcher, a fake
 * clock and a state file. Each test feeds reports through a fake proxy's events, then checks
 * GetStatus, routes, the retry's task count and exact log lines. Timed work (the error retry,
 * delayed closes) moves only when the test advances the fake clock. AwaitSleepers is asserted
 * before each Advance so the tick reaches a task already waiting on that clock.
 */
#include "client/service/core/control/vpn/vpn_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/service/core/config/active_tunnel.h"
#include "client/service/core/config/config.h"
#include "client/service/core/config/self_hosted_tunnels.h"
#include "client/service/core/control/vpn/testing/fake_vpn_ports.h"
#include "client/service/log/log_capture.h"
#include "tests/support/test_support.h"

namespace zelto::control {
namespace {

using j6::MultipathState;
using std::chrono::seconds;
using testing::FakeProxy;
using testing::ManagerFixture;

// One error-retry period on the fake clock: thirteen advances by it yield twelve skipped attempts,
// then the stop at the cap of 12.
constexpr auto kTick = seconds(5);

class VPNManagerTest : public ::testing::Test {
 protected:
  // Fixes the storage folders in the test's data folder, as the service's start-up does.
  void SetUp() override { (void)config::GetDir(); }
  // Gives createProxy a tunnel to build from; without it Start fails with "no active tunnel
  // configured".
  void SetActiveTunnel() {
    config::SimpleTunnel tunnel{"abcd1234", "home", "j6wss://secret@vpn.example?addrs=192.0.2.1:443"};
    ASSERT_TRUE(config::SetActiveTunnel(&tunnel));
  }
  // With the fake provider, Start lands directly in connected, with proxy 0 current and the routes
  // present.
  void StartConnected() {
    SetActiveTunnel();
    ASSERT_TRUE(manager().Start());
    ASSERT_EQ(manager().GetStatus().State, ServiceState::kConnected);
  }
  VPNManager& manager() { return *f_.manager; }
  // Proxies are indexed in creation order: 0 from Start, 1 from the next reconnect, retry, restart
  // or tunnel switch.
  std::shared_ptr<FakeProxy> proxy(int index) { return f_.proxies->Made(index); }
  nlohmann::ordered_json StatusJSON() { return manager().GetStatus(); }
  // A single temporary connection error moves a connected manager to error, pauses the routes and
  // starts the retry.
  void ConnectionError(int proxy_index = 0) {
    proxy(proxy_index)
        ->events->OnConnectionError(j6::ErrorCategory::kTemporary, common::Error("read: reset"),
                                    "192.0.2.1:443", 5);
  }
  // The transition always starts from normal; here normal gives connected, recovering gives
  // reconnecting, degraded gives error "Connection lost".
  void Multipath(MultipathState state, int proxy_index = 0) {
    proxy(proxy_index)->events->OnMultipathStateChange(MultipathState::kNormal, state);
  }

  // Members are built in this order, so env_ and f_ can use the temporary folder; they are
  // destroyed in reverse, so the manager ends before the folder goes.
  zelto::testing::ScopedTempDir dir_;
  zelto::testing::ScopedEnv env_{"ProgramData", dir_.path().string()};
  // Captures log lines so tests can count exact messages; a change to a message's text breaks
  // these counts.
  log::testing::LogCapture log_;
  ManagerFixture f_{(dir_.path() / "state").string()};
};

TEST_F(VPNManagerTest, StartWithoutActiveTunnelEndsInErrorWithoutRetry) {
  common::Status started = manager().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "failed to create proxy: no active tunnel configured");
  ASSERT_NE(started.error().Cause(), nullptr);

  const nlohmann::ordered_json status = StatusJSON();
  // serviceVersion is read back from the status itself so the expected JSON fixes no version;
  // ordered_json keeps insertion order, so key order is compared too.
  EXPECT_EQ(status.dump(), nlohmann::ordered_json::parse(
                               R"({"state":"error","running":true,"startAt":1767225600,
      "error":{"code":511,"message":"no active tunnel configured"},"serviceVersion":")" +
                               status["serviceVersion"].get<std::string>() + R"(","networkAvailable":true})")
                               .dump());
  // A failed start still enters error, so the routes are paused once.
  EXPECT_EQ(f_.provider->Calls("Pause"), 1);
  // No retry task starts when proxy creation fails.
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0);

  // Error counts as running, so a second Start is skipped and still reports success.
  EXPECT_TRUE(manager().Start());
  EXPECT_EQ(log_.Count("[VPNManager] Service already running, skipping startup"), 1);

  // Stopping from error clears the error and resets startAt to 0.
  ASSERT_TRUE(manager().Stop());
  EXPECT_EQ(StatusJSON().dump(), nlohmann::ordered_json::parse(R"({"state":"disconnected","running":false,
      "startAt":0,"serviceVersion":")" + status["serviceVersion"].get<std::string>() +
                                                               R"(","networkAvailable":true})")
                                     .dump());
  EXPECT_TRUE(manager().Stop());
  EXPECT_EQ(log_.Count("[VPNManager] Service already stopped, skipping"), 1);
}

TEST_F(VPNManagerTest, StartAndStopDriveTheTrafficPathAndTheStateFile) {
  StartConnected();
  EXPECT_EQ(f_.provider->InUse(), proxy(0));
  EXPECT_TRUE(f_.provider->RoutesPresent());
  EXPECT_EQ(manager().GetTunnelURL(), "sanitized:j6wss://secret@vpn.example?addrs=192.0.2.1:443");
  // AutoReconnect is saved as true while the VPN runs.
  EXPECT_TRUE(f_.state_file.Record().AutoReconnect);

  ASSERT_TRUE(manager().Stop());
  EXPECT_FALSE(f_.provider->Running());
  EXPECT_EQ(proxy(0)->closes, 1);
  EXPECT_EQ(manager().GetTunnelURL(), "");
  // After Stop, the file keeps the started tunnel's id, with auto_reconnect cleared.
  const std::string file = zelto::testing::ReadFileBytes(f_.state_file.Path());
  EXPECT_THAT(file, ::testing::HasSubstr("\"vpn_connected\": true"));
  EXPECT_THAT(file, ::testing::HasSubstr("\"server_id\": \"abcd1234\""));
  EXPECT_THAT(file, ::testing::HasSubstr("\"auto_reconnect\": false"));
}

TEST_F(VPNManagerTest, AuthErrorsHavePriorityUntilTheTunnelConnects) {
  struct Case {
    const char* name;
    std::function<void(TunnelEvents&)> first;
    std::int64_t kept_code;
    const char* kept_message;
  };
  // 401 and 402 each get their own message; any other code, 403 here, gets the generic one.
  const Case cases[] = {
      {"401", [](TunnelEvents& e) { e.OnAuthError(401); }, 401, "Authentication failed, please login again"},
      {"402", [](TunnelEvents& e) { e.OnAuthError(402); }, 402, "Membership expired, please renew"},
      {"other", [](TunnelEvents& e) { e.OnAuthError(403); }, 403, "Authentication error"},
  };
  StartConnected();
  // Each case starts connected, because the previous case's normal report restored it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.first(*proxy(0)->events);
    // Later connection failures leave the kept authentication error in place and start no retry.
    ConnectionError();
    proxy(0)->events->OnAllAddrsFailed({"192.0.2.1:443"}, nullptr, 3);
    const ControlStatus status = manager().GetStatus();
    EXPECT_EQ(status.State, ServiceState::kError);
    EXPECT_EQ(status.Error, (ControlError{c.kept_code, c.kept_message}));
    EXPECT_FALSE(status.Retrying());
    EXPECT_FALSE(f_.provider->RoutesPresent());
    EXPECT_EQ(manager().errorRetry().TaskCount(), 0) << "no retry for authentication errors";

    // A normal report clears the error and resumes the routes, which readies the next case.
    Multipath(MultipathState::kNormal);
    EXPECT_EQ(manager().GetStatus().State, ServiceState::kConnected);
    EXPECT_EQ(manager().GetStatus().Error, std::nullopt);
    EXPECT_TRUE(f_.provider->RoutesPresent());
  }
}

TEST_F(VPNManagerTest, ConnectionErrorsPauseAndStartOneRetry) {
  StartConnected();
  ConnectionError();
  ConnectionError();
  // Three error reports still give one Pause and one retry task; the status shows the last error.
  proxy(0)->events->OnAllAddrsFailed({"192.0.2.1:443", "192.0.2.2:443"}, nullptr, 6);
  ASSERT_TRUE(f_.clock->AwaitSleepers(kTick));
  EXPECT_EQ(manager().errorRetry().TaskCount(), 1);
  EXPECT_EQ(f_.provider->Calls("Pause"), 1);
  EXPECT_EQ(StatusJSON()["error"],
            (nlohmann::ordered_json{{"code", 571}, {"message", "All addresses failed"}}));
  EXPECT_EQ(StatusJSON()["retrying"], true);

  // Leaving error resumes the routes and ends the retry, so "retrying" disappears from the JSON.
  Multipath(MultipathState::kRecovering);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kReconnecting);
  EXPECT_TRUE(f_.provider->RoutesPresent());
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0) << "leaving error ends the retry";
  EXPECT_FALSE(StatusJSON().contains("retrying"));
}

TEST_F(VPNManagerTest, RetryWithoutNetworkNeverReconnects) {
  StartConnected();
  // With no network, each retry attempt is skipped instead of building a proxy.
  f_.watcher->available = false;
  Multipath(MultipathState::kDegraded);
  EXPECT_EQ(manager().GetStatus().Error, (ControlError{570, "Connection lost"}));
  // Ticks 1 to 12 each log a skip; tick 13 finds the cap of 12 reached and ends the task.
  for (int tick = 1; tick <= 13; ++tick) {
    ASSERT_TRUE(f_.clock->AwaitSleepers(kTick)) << tick;
    f_.clock->Advance(kTick);
  }
  while (manager().errorRetry().TaskCount() != 0) std::this_thread::yield();
  EXPECT_EQ(f_.proxies->Created(), 1);
  EXPECT_EQ(log_.Count("[VPNManager] Error retry: network unavailable, skipping reconnection attempt"), 12);
  EXPECT_EQ(log_.Count("[VPNManager] Error retry stopping: max attempts reached (12)"), 1);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kError);
  EXPECT_FALSE(manager().errorRetry().Running());
}

TEST_F(VPNManagerTest, StopEndsAWaitingRetryAtOnce) {
  StartConnected();
  ConnectionError();
  ASSERT_TRUE(f_.clock->AwaitSleepers(kTick));
  // Stop signals the sleeping retry, which ends without any clock advance.
  ASSERT_TRUE(manager().Stop());
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0) << "ended without a tick";
  EXPECT_EQ(log_.Count("[VPNManager] Error retry task stopped by signal"), 1);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kDisconnected);
}

TEST_F(VPNManagerTest, RetryReconnectsOnceAndStopsItself) {
  StartConnected();
  ConnectionError();
  ASSERT_TRUE(f_.clock->AwaitSleepers(kTick));
  // One tick: attempt 1 reconnects with proxy 1, moving the state to reconnecting, which ends the
  // retry.
  f_.clock->Advance(kTick);
  while (manager().errorRetry().TaskCount() != 0) std::this_thread::yield();
  EXPECT_EQ(log_.Count("[VPNManager] Error retry: attempting reconnection (attempt 1/12)..."), 1);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kReconnecting);
  EXPECT_EQ(f_.provider->InUse(), proxy(1));
  EXPECT_TRUE(f_.provider->RoutesPresent());

  // Proxy 0's generation is no longer current, so its error report is dropped.
  ConnectionError(0);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kReconnecting) << "the replaced proxy is not heard";
  // The replaced proxy closes only after old_proxy_close_delay, 2 s by default.
  ASSERT_TRUE(f_.clock->AwaitSleepers(seconds(2)));
  EXPECT_EQ(proxy(0)->closes, 0);
  f_.clock->Advance(seconds(2));
  while (proxy(0)->closes == 0) std::this_thread::yield();

  Multipath(MultipathState::kNormal, 1);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kConnected);
}

TEST_F(VPNManagerTest, ReportsFromAnEarlierConnectionsProxyChangeNothing) {
  StartConnected();
  // The restart creates proxy 1 with a new generation, so proxy 0's reports come from a replaced
  // proxy.
  ASSERT_TRUE(manager().Stop());
  ASSERT_TRUE(manager().Start());
  ASSERT_EQ(f_.provider->InUse(), proxy(1));
  const std::string before = StatusJSON().dump();

  TunnelEvents& stale = *proxy(0)->events;
  stale.OnAuthError(401);
  stale.OnConnectionError(j6::ErrorCategory::kFatal, common::Error("connection refused"), "192.0.2.1:443", 2);
  stale.OnAllAddrsFailed({"192.0.2.1:443"}, nullptr, 3);
  stale.OnMultipathStateChange(MultipathState::kNormal, MultipathState::kDegraded);
  EXPECT_EQ(StatusJSON().dump(), before);
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0);
  // Each of the four stale reports is dropped and logged once.
  EXPECT_EQ(log_.Count("[VPNManager] Ignoring state report from a replaced proxy: error"), 4);

  Multipath(MultipathState::kDegraded, 1);  // the current connection's proxy is heard
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kError);
}

TEST_F(VPNManagerTest, FailedReconnectEndsIn512WithoutRetry) {
  SetActiveTunnel();
  // The provider refuses to start, so Start ends in error 511 and closes the proxy it built.
  f_.provider->start_error = common::Error("adapter missing");
  ASSERT_FALSE(manager().Start());
  EXPECT_EQ(manager().GetStatus().Error, (ControlError{511, "adapter missing"}));
  EXPECT_EQ(proxy(0)->closes, 1);

  // Error counts as running, so Reconnect is not skipped; the provider was never started and
  // refuses proxy 1, so SwapProxy closes it and leaves no current proxy.
  ASSERT_FALSE(manager().Reconnect());
  EXPECT_EQ(manager().GetStatus().Error, (ControlError{512, "[tun] ChangeProxy called before Start"}));
  EXPECT_EQ(proxy(1)->closes, 1) << "the refused proxy is closed";
  EXPECT_EQ(manager().GetTunnelURL(), "");
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0);
}

// A connection error and a "normal" report race: the error's state is written first, and its Pause is still
// under way when "normal" is written. The routes must end up present, matching "connected".
TEST_F(VPNManagerTest, ErrorRacingNormalEndsConnectedWithRoutes) {
  StartConnected();
  std::promise<void> release;
  // Blocks the error report inside Pause, holding the effects lock, so the normal report's effects
  // must wait.
  f_.provider->before_pause = [pause_released = release.get_future().share()] { pause_released.wait(); };
  std::thread error_report([this] { ConnectionError(); });
  while (f_.provider->Calls("Pause") == 0) std::this_thread::yield();
  std::thread normal_report([this] { Multipath(MultipathState::kNormal); });
  while (manager().GetStatus().State != ServiceState::kConnected) std::this_thread::yield();
  // Once released, the pending effects re-read the state, which is connected, so the routes are
  // resumed.
  release.set_value();
  error_report.join();
  normal_report.join();

  EXPECT_EQ(manager().GetStatus().State, ServiceState::kConnected);
  EXPECT_TRUE(f_.provider->RoutesPresent());
  EXPECT_EQ(manager().errorRetry().TaskCount(), 0);
  EXPECT_FALSE(manager().errorRetry().Running());
}

// Many reports on many threads: whatever state wins, the routes are removed exactly when it is "error".
TEST_F(VPNManagerTest, RoutesMatchTheStateAfterConcurrentReports) {
  StartConnected();
  f_.watcher->available = false;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i) {
      reporters.emplace_back([this, i] {
        if (i % 2 == 0) {
          ConnectionError();
        } else {
          Multipath(MultipathState::kNormal);
        }
      });
    }
    for (auto& reporter : reporters) reporter.join();
    // After every round, routes are absent and the retry runs exactly when the final state is
    // error.
    const bool error = manager().GetStatus().State == ServiceState::kError;
    ASSERT_EQ(f_.provider->RoutesPresent(), !error) << "round " << round;
    ASSERT_EQ(manager().errorRetry().Running(), error) << "round " << round;
  }
}

TEST_F(VPNManagerTest, NetworkChangeRebindsAndReconnectsOnlyWhenRunning) {
  // Before Start, a network change only rebinds the dialer to interface 7, eth1, and builds no
  // proxy.
  f_.watcher->Fire({7, "192.0.2.5", "eth1", "192.0.2.1"});
  EXPECT_EQ(f_.bound, (std::vector<std::pair<int, std::string>>{{7, "eth1"}}));
  EXPECT_EQ(
      log_.Count(
          "[VPNManager] Network changed: eth1 (index=7, IP=192.0.2.5, Gateway=192.0.2.1), dialer updated"),
      1);
  EXPECT_EQ(f_.proxies->Created(), 0);

  StartConnected();
  // While running, a network change also reconnects: a second proxy is built and the state becomes
  // reconnecting.
  f_.watcher->Fire({8, "198.51.100.5", "wlan0", "198.51.100.1"});
  EXPECT_EQ(f_.proxies->Created(), 2);
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kReconnecting);
}

// The watcher outlives the manager in the service.
TEST_F(VPNManagerTest, AManagerThatIsGoneHearsNoNetworkChange) {
  // Destroying the manager cuts off the watcher's callback, so a later Fire binds nothing.
  f_.manager.reset();
  f_.watcher->Fire({7, "192.0.2.5", "eth1", "192.0.2.1"});
  EXPECT_TRUE(f_.bound.empty());
}

TEST_F(VPNManagerTest, SwitchServiceErrorMovesToTheNextTunnel) {
  ASSERT_TRUE(config::AddSelfHostedTunnel("a", "j6wss://a.example?addrs=192.0.2.1:443"));
  ASSERT_TRUE(config::AddSelfHostedTunnel("b", "j6wss://b.example?addrs=192.0.2.2:443"));
  auto first = config::GetSelfHostedTunnels().at(0);
  ASSERT_TRUE(config::SetActiveTunnel(&first));
  ASSERT_TRUE(manager().Start());

  // Only a switch-service dial error moves on: proxy 1 is built from tunnel "b" and handed to the
  // provider.
  proxy(0)->FailDial(common::Error("some other failure"));
  EXPECT_EQ(f_.proxies->Created(), 1) << "only switch-service errors switch";
  proxy(0)->FailDial(testing::SwitchServiceError());
  ASSERT_EQ(f_.proxies->Created(), 2);
  EXPECT_EQ(proxy(1)->url, "j6wss://b.example?addrs=192.0.2.2:443");
  EXPECT_EQ(f_.provider->InUse(), proxy(1));

  // Proxy 0 is no longer current, so its switch request is ignored.
  proxy(0)->FailDial(testing::SwitchServiceError());
  EXPECT_EQ(f_.proxies->Created(), 2) << "a replaced proxy asks for nothing";
  EXPECT_EQ(manager().GetStatus().State, ServiceState::kConnected);
}

// Replaced proxies close in turn, each its delay after it was handed over, as one job on the pool; those
// still waiting when the closer goes close at once.
TEST(DelayedCloserTest, ClosesEachAfterItsDelayAsOneJobAndTheRestAtTheEnd) {
  auto clock = std::make_shared<testing::FakeClock>();
  common::BlockingPool pool(4, seconds(10), "blocking");
  std::vector<std::shared_ptr<FakeProxy>> proxies;
  for (const char* url : {"a", "b", "c"}) proxies.push_back(std::make_shared<FakeProxy>(url, nullptr));
  {
    // Each proxy handed to the closer waits 2 s on the fake clock before closing.
    DelayedCloser closer(pool, clock, seconds(2));
    closer.CloseLater(proxies[0], "a closed");
    ASSERT_TRUE(clock->AwaitSleepers(seconds(2)));
    // b and c are queued at 1 s, so their closes fall due at 3 s, one second after a's.
    clock->Advance(seconds(1));
    closer.CloseLater(proxies[1], "b closed");
    closer.CloseLater(proxies[2], "c closed");
    clock->Advance(seconds(1));
    // At 2 s, a is closed and the same job sleeps the remaining second for b.
    ASSERT_TRUE(clock->AwaitSleepers(seconds(1))) << "b waits out the second left of its delay";
    EXPECT_EQ(proxies[0]->closes, 1);
    EXPECT_EQ(proxies[1]->closes, 0);
    // One pool thread serves the whole queue.
    EXPECT_EQ(pool.LiveThreads(), 1);
  }
  // Destroying the closer closed b and c at once, without waiting out their delays.
  EXPECT_EQ(proxies[1]->closes, 1);
  EXPECT_EQ(proxies[2]->closes, 1);
}

}  // namespace
}  // namespace zelto::control
