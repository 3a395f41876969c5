// The capture package's lifecycle over a fake adapter and fake route operations: each case is a script of
// operations with their answers, the adapter and route calls they must make, and the state they leave.
#include "client/service/core/network/capture_package.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::network {
namespace {

using tun::testing::FakeTunnel;

// What the fakes were asked, in order, as "start", "stop", "wait <dev>", "set <gw> <dev>", "remove <gw>
// <dev>".
struct Calls {
  // Guarded because the race test calls Pause on a second thread while the main thread calls Start
  // or Resume, so Add can run concurrently.
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    list.push_back(std::move(call));
  }
};

// Shared through one pointer by the device and the routes, which read it at call time, so a count
// such as start_failures keeps falling across calls within one harness.
struct FakeConfig {
  std::string reported_name = "wintun777";  // the name the adapter reports once opened
  int start_failures = 0;                   // of the next adapter opens
  bool wait_fails = false;
  // The set counter is bumped before the lookup, so {1} fails the Start's set, while {2} lets the
  // Start succeed and fails the first Resume.
  std::set<int> failing_sets{};  // which route set-ups fail, counted from 1
};

// Records opens and closes. Only a successful open takes the reported name and the handler, which
// the Lifecycle test compares with the package's relay.
class FakeDevice final : public CaptureDevice {
 public:
  FakeDevice(std::shared_ptr<Calls> calls, std::shared_ptr<FakeConfig> config)
      : calls_(std::move(calls)), config_(std::move(config)) {}
  common::Status startTunDevice(const boost::asio::any_io_executor&,
                                const std::shared_ptr<tun::FlowHandler>& handler) override {
    calls_->Add("start");
    // While start_failures is positive, each open fails and uses one up, leaving name, handler and
    // open_ untouched. With 1, the first Start fails with "stack failed" and the second succeeds.
    if (config_->start_failures > 0) {
      --config_->start_failures;
      return common::Error("stack failed");
    }
    // Before any successful open, DeviceName returns the default "wintun777", which is why cases
    // that never start still expect that name from GetTUNInfo.
    name_ = config_->reported_name;
    handler_ = handler;
    open_ = true;
    return {};
  }
  // The name survives a close, so the tun7 case still expects "tun7" from GetTUNInfo after its
  // Stop.
  void stopTunDevice() override {
    calls_->Add("stop");
    open_ = false;
    handler_.reset();
  }
  std::string DeviceName() const override { return name_; }

  // Public so the Lifecycle test can read whether the adapter is open and which handler it was
  // given.
  bool open_ = false;
  std::shared_ptr<tun::FlowHandler> handler_;

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<FakeConfig> config_;
  std::string name_ = "wintun777";
};

// Records each wait, set and remove with its arguments. installed says whether a default route is
// in place, and every case checks it against running && !paused.
class FakeRoutes final : public CaptureRoutes {
 public:
  FakeRoutes(std::shared_ptr<Calls> calls, std::shared_ptr<FakeConfig> config)
      : calls_(std::move(calls)), config_(std::move(config)) {}
  common::Status WaitForTunAdapter(std::string_view name) override {
    calls_->Add("wait " + std::string(name));
    // The Lifecycle and log cases check this text word for word.
    if (config_->wait_fails) return common::Error("adapter \"wintun777\" not found within 3s");
    return {};
  }
  common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device) override {
    calls_->Add("set " + std::string(gateway) + " " + std::string(device));
    // A failed set leaves installed as it was, so a failed Resume after a Pause still has no
    // route, matching the paused flag.
    if (config_->failing_sets.contains(++sets_)) {
      return common::Error("failed to get adapter information: adapter not found by name: wintun777");
    }
    installed = true;
    return {};
  }
  // Every removal clears installed yet reports an error. The cases still expect Stop and Pause to
  // return success, so the package's answer does not depend on this status.
  common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device) override {
    calls_->Add("remove " + std::string(gateway) + " " + std::string(device));
    installed = false;
    return common::Error("route removal errors are ignored");
  }
  // Atomic because Pause on the racing thread and Start or Resume on the main thread may both
  // write it.
  std::atomic<bool> installed{false};

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<FakeConfig> config_;
  int sets_ = 0;
};

// A package over the fakes; its dispatchers tell the DNS manager's stand-in which proxy they carry.
struct Harness {
  // calls is declared before config, so its default initializer has run before the body hands it
  // to the fakes. The lambdas capture this, so the harness is built in place and never moved.
  explicit Harness(FakeConfig initial = {}) : config(std::make_shared<FakeConfig>(std::move(initial))) {
    CapturePackageDeps deps;
    auto fake_device = std::make_unique<FakeDevice>(calls, config);
    device = fake_device.get();
    deps.device = std::move(fake_device);
    routes = std::make_shared<FakeRoutes>(calls, config);
    deps.routes = routes;
    // Each dispatcher the package builds is a real split dispatcher that sends every name to
    // Proxy. Through initDNSDialer it appends each proxy it is told to carry, in order.
    deps.new_dispatcher = [this](std::shared_ptr<tun::TunnelProxy> proxy) {
      tun::SplitedProxyDeps dispatcher_deps;
      dispatcher_deps.match = [](std::string_view) { return rule::Target::Proxy; };
      dispatcher_deps.breaker = &breaker;
      dispatcher_deps.initDNSDialer = [this](const std::shared_ptr<tun::TunnelProxy>& carried) {
        std::lock_guard lock(mu);
        dns_dialer_proxies.push_back(carried);
      };
      return tun::NewSplitedProxy(std::move(proxy), dispatcher_deps);
    };
    // Keeps the last dialer the package installs in the relay.
    deps.setRelayDialer = [this](std::shared_ptr<tun::FlowDialer> dialer) {
      std::lock_guard lock(mu);
      relay_dialer = std::move(dialer);
    };
    package = std::make_unique<TunCapturePackage>(std::move(deps));
  }
  // Counts the relay as refusing both before any dialer is installed (null) and after the package
  // installs the refusing dialer.
  bool RelayRefuses() {
    std::lock_guard lock(mu);
    return relay_dialer == nullptr || relay_dialer == tun::RefusingDialer();
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<FakeConfig> config;
  FakeDevice* device = nullptr;
  std::shared_ptr<FakeRoutes> routes;
  // The dispatchers keep a pointer to this breaker, so it must outlive the package, which the
  // member order ensures.
  tun::udpCircuitBreaker breaker;
  std::mutex mu;
  std::shared_ptr<tun::FlowDialer> relay_dialer;
  std::vector<std::shared_ptr<tun::TunnelProxy>> dns_dialer_proxies;
  std::unique_ptr<TunCapturePackage> package;  // last: stopped before the fakes go
};

// The Nil variants pass nullptr instead of a fresh proxy.
enum class Op { kStart, kStartNil, kStop, kPause, kResume, kChangeProxy, kChangeProxyNil };

struct Step {
  Op op;
  std::string error;  // empty: success
};

// calls is the exact ordered list of fake calls expected. Cases set running, paused and
// device_name by position after it.
struct Case {
  std::string name;
  FakeConfig config;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  bool running = false;  // adapter open and the dispatcher in the relay
  bool paused = false;
  std::string device_name = "wintun777";
};

const std::string kWait = "wait wintun777";
const std::string kSet = "set 198.18.0.1 wintun777";
const std::string kRemove = "remove 198.18.0.1 wintun777";
const std::string kBeforeStart = "[tun] ChangeProxy called before Start";

// Each case is read together with its call list. In StackFailure the failed open adds no "stop".
// In RouteFailure the failed set is followed by "stop" with no remove. In StopWhilePaused the
// remove appears twice, once for the Pause and once for the Stop.
std::vector<Case> Cases() {
  return {
      {"StartWithoutProxy", {}, {{Op::kStartNil, "proxy cannot be nil"}}, {}},
      {"StartRunsAdapterThenRoutes", {}, {{Op::kStart, ""}}, {"start", kWait, kSet}, true},
      {"AdapterWaitFailureUndoesTheStart",
       {.wait_fails = true},
       {{Op::kStart, "adapter \"wintun777\" not found within 3s"}, {Op::kChangeProxy, kBeforeStart}},
       {"start", kWait, "stop"}},
      {"StackFailureClosesNothingOpenAndALaterStartWorks",
       {.start_failures = 1},
       {{Op::kStart, "stack failed"}, {Op::kStart, ""}},
       {"start", "start", kWait, kSet},
       true},
      {"RouteFailureUndoesTheStart",
       {.failing_sets = {1}},
       {{Op::kStart, "failed to get adapter information: adapter not found by name: wintun777"},
        {Op::kPause, ""},
        {Op::kChangeProxy, kBeforeStart}},
       {"start", kWait, kSet, "stop"}},
      {"StartWhileRunningIsRefusedAndChangesNothing",
       {},
       {{Op::kStart, ""}, {Op::kStart, "[tun] setProxy called twice - already initialized"}},
       {"start", kWait, kSet},
       true},
      {"StopWithoutCaptureDoesNothing", {}, {{Op::kStop, ""}, {Op::kStop, ""}}, {}},
      {"StopTwice",
       {},
       {{Op::kStart, ""}, {Op::kStop, ""}, {Op::kStop, ""}},
       {"start", kWait, kSet, kRemove, "stop"}},
      {"PauseTwiceRemovesTheRoutesOnce",
       {},
       {{Op::kStart, ""}, {Op::kPause, ""}, {Op::kPause, ""}},
       {"start", kWait, kSet, kRemove},
       true,
       true},
      {"ResumeWithoutPauseDoesNothing",
       {},
       {{Op::kStart, ""}, {Op::kResume, ""}},
       {"start", kWait, kSet},
       true},
      {"PauseAndResumeWhileStoppedOnlyLog", {}, {{Op::kPause, ""}, {Op::kResume, ""}}, {}},
      {"PauseThenResumeRestoresTheRoutes",
       {},
       {{Op::kStart, ""}, {Op::kPause, ""}, {Op::kResume, ""}},
       {"start", kWait, kSet, kRemove, kSet},
       true},
      {"FailedResumeStaysPausedAndTheNextRetries",
       {.failing_sets = {2}},
       {{Op::kStart, ""},
        {Op::kPause, ""},
        {Op::kResume, "failed to get adapter information: adapter not found by name: wintun777"},
        {Op::kResume, ""}},
       {"start", kWait, kSet, kRemove, kSet, kSet},
       true},
      {"StopWhilePausedClearsPausedAndTheNextStartIsUnpaused",
       {},
       {{Op::kStart, ""}, {Op::kPause, ""}, {Op::kStop, ""}, {Op::kStart, ""}},
       {"start", kWait, kSet, kRemove, kRemove, "stop", "start", kWait, kSet},
       true},
      {"ChangeProxyWhileStopped", {}, {{Op::kChangeProxy, kBeforeStart}}, {}},
      {"ChangeProxyAfterStop",
       {},
       {{Op::kStart, ""}, {Op::kStop, ""}, {Op::kChangeProxy, kBeforeStart}},
       {"start", kWait, kSet, kRemove, "stop"}},
      {"ChangeProxyNilIsRefused",
       {},
       {{Op::kStart, ""}, {Op::kChangeProxyNil, "[tun] ChangeProxy(nil) is not allowed"}},
       {"start", kWait, kSet},
       true},
      {"ChangeProxyWhileRunning",
       {},
       {{Op::kStart, ""}, {Op::kChangeProxy, ""}},
       {"start", kWait, kSet},
       true},
      {"AReportedDeviceNameIsUsedForTheWaitAndTheRoutes",
       {.reported_name = "tun7"},
       {{Op::kStart, ""}, {Op::kPause, ""}, {Op::kResume, ""}, {Op::kStop, ""}},
       {"start", "wait tun7", "set 198.18.0.1 tun7", "remove 198.18.0.1 tun7", "set 198.18.0.1 tun7",
        "remove 198.18.0.1 tun7", "stop"},
       false,
       false,
       "tun7"},
  };
}

// Each Start or ChangeProxy gets a new FakeTunnel named by the count so far (proxy0, proxy1, …).
// The vector keeps every proxy alive for the harness's lifetime.
common::Status Apply(Harness& harness, Op op, std::vector<std::shared_ptr<FakeTunnel>>& proxies) {
  TunCapturePackage& package = *harness.package;
  const auto next_proxy = [&] {
    proxies.push_back(std::make_shared<FakeTunnel>("proxy" + std::to_string(proxies.size())));
    return proxies.back();
  };
  switch (op) {
    case Op::kStart:
      return package.Start(next_proxy());
    case Op::kStartNil:
      return package.Start(nullptr);
    case Op::kStop:
      return package.Stop();
    case Op::kPause:
      return package.Pause();
    case Op::kResume:
      return package.Resume();
    case Op::kChangeProxy:
      return package.ChangeProxy(next_proxy());
    case Op::kChangeProxyNil:
      return package.ChangeProxy(nullptr);
  }
  // Reached only with a value outside the enumerators.
  return {};
}

// Every case gets a fresh harness. A step passes when the error message matches, with an empty
// string meaning success. The end state is then checked against the call list, the paused flag,
// the open adapter, the relay and the route. For example, PauseTwice ends running and paused, so
// installed must be false.
TEST(TunCapturePackage, Lifecycle) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Harness harness(c.config);
    std::vector<std::shared_ptr<FakeTunnel>> proxies;
    for (const Step& step : c.steps) {
      const common::Status status = Apply(harness, step.op, proxies);
      EXPECT_EQ(status.ok() ? "" : status.error().Message(), step.error);
    }
    EXPECT_EQ(harness.calls->list, c.calls);
    EXPECT_EQ(harness.package->IsPaused(), c.paused);
    EXPECT_EQ(harness.device->open_, c.running);
    EXPECT_EQ(harness.RelayRefuses(), !c.running);
    EXPECT_EQ(harness.routes->installed.load(), c.running && !c.paused);
    // The relay engine itself is what the adapter hands its flows to.
    if (c.running) {
      EXPECT_EQ(harness.device->handler_, harness.package->relay());
    }
    // Checked in every case, including ones that never start, since the name comes from the device
    // and the other fields are fixed.
    const TUNInfo info = harness.package->GetTUNInfo();
    EXPECT_EQ(info.DeviceName, c.device_name);
    EXPECT_EQ(info.VirtualIP, "198.18.0.1");
    EXPECT_EQ(info.VirtualDNS, "198.18.0.2");
    EXPECT_EQ(info.MTU, 1350);
  }
}

// The dispatcher carries the proxy of the Start, then the one of each ChangeProxy; a refused start or
// change installs nothing.
TEST(TunCapturePackage, DispatcherCarriesTheProxyOfStartAndChangeProxy) {
  // The refused second Start leaves the same relay dialer. The ChangeProxy keeps that dialer too,
  // but the dispatcher then reports carrying second. So the list holds first and second only, and
  // the refused Start added nothing.
  Harness harness;
  auto first = std::make_shared<FakeTunnel>("first");
  auto second = std::make_shared<FakeTunnel>("second");
  ASSERT_TRUE(harness.package->Start(first).ok());
  std::shared_ptr<tun::FlowDialer> installed = harness.relay_dialer;
  EXPECT_FALSE(harness.package->Start(second).ok());
  EXPECT_EQ(harness.relay_dialer, installed);
  ASSERT_TRUE(harness.package->ChangeProxy(second).ok());
  EXPECT_EQ(harness.relay_dialer, installed);  // swapped inside the same dispatcher
  EXPECT_EQ(harness.dns_dialer_proxies, (std::vector<std::shared_ptr<tun::TunnelProxy>>{first, second}));
}

// Only messages with the two prefixes are compared, in order and with their levels. In FullCycle,
// the second Pause, the second Resume and the second Stop add no lines.
TEST(TunCapturePackage, LogsEachTransition) {
  struct LogCase {
    std::string name;
    FakeConfig config;
    std::vector<Op> ops;
    std::vector<std::pair<std::string, std::string>> logged;  // level, message, in order
  };
  const std::string kStarted = "[route-manager] Routes and TUN started successfully";
  const std::vector<LogCase> cases = {
      {"NilProxy", {}, {Op::kStartNil}, {{"error", "[route-manager] Proxy cannot be nil"}}},
      {"StackFailure",
       {.start_failures = 1},
       {Op::kStart},
       {{"debug", "[tun] SplitedProxy initialized"},
        {"error", "[route-manager] Failed to start TUN device: stack failed"},
        {"debug", "[tun] SplitedProxy cleared"}}},
      {"WaitFailure",
       {.wait_fails = true},
       {Op::kStart},
       {{"debug", "[tun] SplitedProxy initialized"},
        {"error", "[route-manager] TUN adapter wait timeout: adapter \"wintun777\" not found within 3s"},
        {"debug", "[tun] SplitedProxy cleared"}}},
      {"RouteFailure",
       {.failing_sets = {1}},
       {Op::kStart},
       {{"debug", "[tun] SplitedProxy initialized"},
        {"error",
         "[route-manager] Failed to set system routes: failed to get adapter information: adapter not found "
         "by "
         "name: wintun777"},
        {"debug", "[tun] SplitedProxy cleared"}}},
      {"FullCycle",
       {},
       {Op::kStart, Op::kStart, Op::kChangeProxy, Op::kPause, Op::kPause, Op::kResume, Op::kResume, Op::kStop,
        Op::kStop},
       {{"debug", "[tun] SplitedProxy initialized"},
        {"info", kStarted},
        {"error", "[tun] setProxy called twice - already initialized"},
        {"debug", "[tun] Proxy atomically switched"},
        {"info", "[route-manager] Routes paused - user traffic via normal network"},
        {"info", "[route-manager] Routes restored - user traffic via VPN"},
        {"debug", "[tun] SplitedProxy cleared"},
        {"info", "[route-manager] Routes and TUN stopped"}}},
      {"FailedResume",
       {.failing_sets = {2}},
       {Op::kStart, Op::kPause, Op::kResume},
       {{"debug", "[tun] SplitedProxy initialized"},
        {"info", kStarted},
        {"info", "[route-manager] Routes paused - user traffic via normal network"},
        {"error",
         "[route-manager] Failed to restore routes: failed to get adapter information: adapter not found by "
         "name: wintun777"}}},
      {"Stopped",
       {},
       {Op::kStop, Op::kPause, Op::kResume, Op::kChangeProxy},
       {{"debug", "[route-manager] Pause skipped: not running"},
        {"debug", "[route-manager] Resume skipped: not running"}}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    Harness harness(c.config);
    std::vector<std::shared_ptr<FakeTunnel>> proxies;
    // Statuses are ignored here; only what was logged matters.
    for (Op op : c.ops) (void)Apply(harness, op, proxies);
    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto& record : log.Records()) {
      if (record.msg.starts_with("[route-manager]") || record.msg.starts_with("[tun]")) {
        logged.emplace_back(record.level, record.msg);
      }
    }
    EXPECT_EQ(logged, c.logged);
  }
}

// A Pause racing a Start or a Resume must never leave routes that disagree with the paused flag.
TEST(TunCapturePackage, PauseRacingStartOrResumeLeavesRoutesAgreeingWithTheFlag) {
  // Even rounds race Pause against Start on a fresh harness. Odd rounds start and pause first,
  // then race Pause against Resume. Either order of the two calls may win, so only agreement
  // between the route and the flag is checked.
  for (int round = 0; round < 200; ++round) {
    Harness harness;
    if (round % 2 == 1) {
      ASSERT_TRUE(harness.package->Start(std::make_shared<FakeTunnel>("p")).ok());
      ASSERT_TRUE(harness.package->Pause().ok());
    }
    std::thread pauser([&] { (void)harness.package->Pause(); });
    if (round % 2 == 0) {
      ASSERT_TRUE(harness.package->Start(std::make_shared<FakeTunnel>("p")).ok());
    } else {
      ASSERT_TRUE(harness.package->Resume().ok());
    }
    pauser.join();
    EXPECT_EQ(harness.routes->installed.load(), !harness.package->IsPaused()) << "round " << round;
  }
}

// Each case expects one line about the interface, at debug when there is one and at warn when
// there is none, followed by the initialized line.
TEST(InitRouteManager, LogsThePrimaryInterfaceOrItsAbsence) {
  struct InitCase {
    std::optional<gateway::Interface> primary;
    std::pair<std::string, std::string> first;
  };
  const InitCase cases[] = {
      {gateway::Interface{2, "203.0.113.2", "cl0", "203.0.113.1", {}},
       {"debug", "[route-manager] Current network interface: cl0 (IP: 203.0.113.2, Gateway: 203.0.113.1)"}},
      {std::nullopt,
       {"warn", "[route-manager] No network interface detected at init, will auto-connect when available"}},
  };
  for (const InitCase& c : cases) {
    log::testing::LogCapture log;
    initRouteManager(c.primary);
    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto& record : log.Records()) {
      if (record.msg.starts_with("[route-manager]")) logged.emplace_back(record.level, record.msg);
    }
    EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                          c.first, {"info", "[route-manager] Route manager initialized"}}));
  }
}

}  // namespace
}  // namespace zelto::network
