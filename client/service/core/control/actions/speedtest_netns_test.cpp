// The speed test against our own speed-test server in an "internet" namespace, over shaped links:
//
//   client cl0 203.0.113.2 ── up0 203.0.113.1  internet (server 198.51.100.10 on lo)   20 Mbit/s each way
//   client tn0 192.0.2.2   ── router ── 192.0.2.6                                       10 Mbit/s each way
//
// The client's routes send 198.51.100.0/24 by the router (as a VPN would take it); a test forced direct is
// bound to cl0 and must come out at 20 Mbit/s from 203.0.113.2, its names resolved by the direct upstream
// (dnsmasq in the internet, reached through cl0 as well).
#include <net/if.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "client/service/common/owned.h"
#include "client/service/core/control/actions/speedtest_actions.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/control/http/testing/installed_action_table.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/speedtest/runner.h"
#include "client/service/core/speedtest/speedtest.h"
#include "gtest/gtest.h"
#include "tests/support/netns_network.h"
#include "tests/support/script_server.h"

namespace zelto::control {
namespace {

using testing::AddVethUplink;
using testing::Ip;
using testing::RunInNetns;
using testing::RunProgram;
using testing::ScopedNetns;
using testing::ScriptServer;

// Lives on the internet namespace's loopback, reachable from the client by either path.
constexpr char kServer[] = "198.51.100.10";
// Shape rates; ExpectNear checks the measured speeds against them.
constexpr double kDirectMbps = 20;
constexpr double kRoutedMbps = 10;

// Adds a token-bucket root qdisc on the device's egress. The rate is truncated to whole megabits
// (20 gives "20mbit").
void Shape(const ScopedNetns& ns, const std::string& device, double mbit) {
  const std::string rate = std::to_string(static_cast<int>(mbit)) + "mbit";
  ASSERT_EQ(RunProgram({"tc", "-n", ns.name(), "qdisc", "add", "dev", device, "root", "tbf", "rate", rate,
                        "burst", "32kb", "latency", "400ms"}),
            0);
}

class SpeedtestNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the direct uplink, cl0 in the client and up0 in the internet, with the documentation
    // addresses of the diagram.
    AddVethUplink(client_, internet_, testing::DocumentationUplink());
    // Second client link tn0, paired with rc0 in the router namespace.
    Ip({"link", "add", "tn0", "netns", client_.name(), "type", "veth", "peer", "rc0", "netns",
        router_.name()});
    Ip({"link", "add", "ri0", "netns", router_.name(), "type", "veth", "peer", "ir0", "netns",
        internet_.name()});
    for (const auto& [ns, device, address] :
         std::vector<std::tuple<const ScopedNetns*, std::string, std::string>>{
             {&client_, "tn0", "192.0.2.2/30"},
             {&router_, "rc0", "192.0.2.1/30"},
             {&router_, "ri0", "192.0.2.5/30"},
             {&internet_, "ir0", "192.0.2.6/30"}}) {
      Ip({"-n", ns->name(), "addr", "add", address, "dev", device});
      Ip({"-n", ns->name(), "link", "set", device, "up"});
    }
    for (const ScopedNetns* ns : std::initializer_list<const ScopedNetns*>{&client_, &router_, &internet_})
      Ip({"-n", ns->name(), "link", "set", "lo", "up"});
    // Without forwarding the router would drop the client's packets to the server.
    router_.Sysctl("net/ipv4/ip_forward", "1");
    Ip({"-n", internet_.name(), "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
    // Sends the server's network by the router, so an unbound socket takes the 10 Mbit/s path and
    // only a bound one takes cl0.
    Ip({"-n", client_.name(), "route", "add", "198.51.100.0/24", "via", "192.0.2.1"});
    Ip({"-n", router_.name(), "route", "add", "default", "via", "192.0.2.6"});
    // Return route for the routed path; without it the internet would have no route back to tn0's
    // address.
    Ip({"-n", internet_.name(), "route", "add", "192.0.2.0/30", "via", "192.0.2.5"});
    // tbf only shapes egress, so each link is shaped at both ends to limit both directions.
    Shape(internet_, "up0", kDirectMbps);
    Shape(client_, "cl0", kDirectMbps);
    Shape(router_, "rc0", kRoutedMbps);
    Shape(router_, "ri0", kRoutedMbps);
    // Named after the client namespace, so concurrent fixtures use distinct files; the server also
    // derives its requests file from it.
    seen_file_ = std::filesystem::temp_directory_path() / (client_.name() + "-seen");
    std::filesystem::remove(seen_file_);
    // Installs the runner so common::Owned finds it for the speedtest actions.
    installed_.emplace(runner_);
  }

  void TearDown() override {
    // Uninstalls first, so no action finds the runner while the rest is torn down.
    installed_.reset();
    // Stops the dnsmasq started by StartResolver, found through its pid file; tests without a
    // resolver leave no file.
    if (std::ifstream pid_file(seen_file_.string() + ".dns.pid"); pid_file) {
      pid_t pid = 0;
      if (pid_file >> pid && pid > 0) kill(pid, SIGTERM);
      std::filesystem::remove(seen_file_.string() + ".dns.pid");
    }
    // Clears every variable StartServer and StartResolver set, so the next test starts from
    // defaults.
    for (const char* name : {"ZELTO_SPEEDTEST_BASE", "ZELTO_SPEEDTEST_PHASE_MS", "ZELTO_SPEEDTEST_LIMIT_MS",
                             "ZELTO_DNS_DIRECT_UPSTREAM_1", "ZELTO_DNS_DIRECT_UPSTREAM_2"}) {
      unsetenv(name);
    }
    std::filesystem::remove(seen_file_);
    std::filesystem::remove(RequestsFile());
  }

  // Starts the server in the internet and points the settings at it.
  std::unique_ptr<ScriptServer> StartServer(const std::string& mode, int phase_ms = 2500,
                                            int limit_ms = 30000) {
    // Started inside the internet namespace so it listens on kServer there.
    auto server = RunInNetns(internet_, [&] {
      return std::make_unique<ScriptServer>(
          "speedtest_server.py",
          std::vector<std::string>{kServer, "--mode", mode, "--seen", seen_file_.string(), "--requests",
                                   RequestsFile().string()});
    });
    // The port is whatever follows the last colon of the server's base URL.
    const std::string port = server->BaseUrl().substr(server->BaseUrl().rfind(':') + 1);
    setenv("ZELTO_SPEEDTEST_BASE", ("http://" + std::string(kServer) + ":" + port).c_str(), 1);
    // Phase and overall time limits for the run, in milliseconds, read by the speed test from the
    // environment.
    setenv("ZELTO_SPEEDTEST_PHASE_MS", std::to_string(phase_ms).c_str(), 1);
    setenv("ZELTO_SPEEDTEST_LIMIT_MS", std::to_string(limit_ms).c_str(), 1);
    return server;
  }

  // dnsmasq in the internet answering "speed.test" with the server's address; the direct upstreams point at
  // it.
  void StartResolver() {
    const std::string pid_file = seen_file_.string() + ".dns.pid";
    RunInNetns(internet_, [&] {
      // Answers only speed.test, with the server's address, reading no system resolver or hosts
      // file; it listens on kServer port 53.
      ASSERT_EQ(RunProgram({"/usr/sbin/dnsmasq", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                            std::string("--listen-address=") + kServer, "--bind-interfaces", "--port=53",
                            std::string("--address=/speed.test/") + kServer, "--pid-file=" + pid_file}),
                0);
    });
    const std::string upstream = std::string(kServer) + ":53";
    // Both direct upstreams are the same resolver, so no lookup can leave by another server.
    setenv("ZELTO_DNS_DIRECT_UPSTREAM_1", upstream.c_str(), 1);
    setenv("ZELTO_DNS_DIRECT_UPSTREAM_2", upstream.c_str(), 1);
  }

  // One line per client address the server recorded, in file order; empty when the file is
  // missing.
  std::vector<std::string> SeenClients() const {
    std::vector<std::string> clients;
    std::ifstream in(seen_file_);
    for (std::string line; std::getline(in, line);) clients.push_back(line);
    return clients;
  }

  std::filesystem::path RequestsFile() const { return seen_file_.string() + ".requests"; }

  // Whether the server has been asked for `path` (bounded wait).
  bool AwaitRequest(const std::string& path) const {
    // 500 polls of 10 ms, about five seconds; the file is reread on each poll because the server
    // appends to it.
    for (int polls = 0; polls < 500; ++polls) {
      std::ifstream in(RequestsFile());
      for (std::string line; std::getline(in, line);) {
        if (line == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The action table is process-wide, so it is installed and the actions registered once for all
  // tests.
  static void RegisterOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
      zelto::testing::InstalledActionTable();
      RegisterSpeedtestActions();
    });
  }

  // Polls the status until the test ends (bounded) and answers the last state.
  static nlohmann::ordered_json AwaitEnd() {
    nlohmann::ordered_json state;
    // 600 polls of 100 ms, about a minute; after that the last state is returned even if still
    // running.
    for (int polls = 0; polls < 600; ++polls) {
      state = ExecAction("get_speedtest_status", nlohmann::json::object()).data;
      if (state["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state;
  }

  ScopedNetns client_{"zspd"};
  // All three take the same prefix; ScopedNetns gives them distinct names.
  ScopedNetns internet_{"zspd"};
  ScopedNetns router_{"zspd"};
  std::filesystem::path seen_file_;
  // The service's dialer, which binds every socket of a run.
  tun::testing::InstalledDialer dialer_;
  // Its threads start from the client's namespace, where the tests start the runs.
  common::BlockingPool pool_{8, std::chrono::seconds(1), "speedtest"};
  // Declared after the pool, so it is destroyed first and its work ends before the pool does.
  speedtest::SpeedtestRunner runner_{pool_};
  // Optional so TearDown can uninstall before the members are destroyed.
  std::optional<common::Installation<speedtest::SpeedtestRunner>> installed_;
};

// Accepts 25 percent either way, exclusive: for 10 Mbit/s, above 7.5 and below 12.5.
void ExpectNear(double measured, double expected) {
  EXPECT_GT(measured, expected * 0.75);
  EXPECT_LT(measured, expected * 1.25);
}

TEST_F(SpeedtestNetns, RoutedTestReportsEveryStageAndTheShapedRates) {
  auto server = StartServer("ok");
  // Calls the speed test directly in the client namespace, not forced direct, so traffic takes the
  // router at 10 Mbit/s.
  RunInNetns(client_, [&] {
    std::vector<std::pair<std::string, int>> stages;
    const speedtest::Result result = speedtest::TestWithServerID(
        pool_, false, "", [&](const std::string& stage, const std::string&, int percentage, double) {
          stages.emplace_back(stage, percentage);
        });
    ASSERT_FALSE(result.Error) << result.Error->Message();
    EXPECT_TRUE(result.Success);
    // Every stage with the percentage reported when it was entered, in order: two download and two
    // upload points, ending at 100.
    const std::vector<std::pair<std::string, int>> expected{
        {"finding_server", 0}, {"ping_test", 20},   {"download_test", 40}, {"download_test", 60},
        {"upload_test", 70},   {"upload_test", 90}, {"complete", 100}};
    EXPECT_EQ(stages, expected);
    EXPECT_GT(result.Latency.count(), 0);
    RecordProperty("download_mbps", std::to_string(result.DownloadSpeed));
    RecordProperty("upload_mbps", std::to_string(result.UploadSpeed));
    RecordProperty("latency_us", std::to_string(result.Latency.count() / 1000));
    ExpectNear(result.DownloadSpeed, kRoutedMbps);
    ExpectNear(result.UploadSpeed, kRoutedMbps);
  });
  // The server saw only tn0's address, so no request left by cl0.
  EXPECT_EQ(SeenClients(), std::vector<std::string>{"192.0.2.2"});
}

TEST_F(SpeedtestNetns, ForcedDirectLeavesThroughTheUplink) {
  RegisterOnce();
  auto server = StartServer("ok");
  StartResolver();
  const std::string base = getenv("ZELTO_SPEEDTEST_BASE");
  // Swaps the host for speed.test and keeps ":port", so the run must resolve the name by the
  // direct upstream.
  setenv("ZELTO_SPEEDTEST_BASE", ("http://speed.test" + base.substr(base.rfind(':'))).c_str(), 1);
  RunInNetns(client_, [&] {
    // Binds the service's dialer to cl0 by name and index, the interface a forced-direct run must
    // use.
    tun::DefaultDialer().SetInterface("cl0", static_cast<int32_t>(if_nametoindex("cl0")));
    const SResponse started = ExecAction("speedtest", {{"force_direct", true}, {"server_id", "202"}});
    ASSERT_EQ(started.code, 0);
    EXPECT_EQ(started.message, "Speedtest started");
    // The dump checks the exact keys, values and their order.
    EXPECT_EQ(started.data.dump(), R"({"forced_direct":true,"started":true})");
    const auto state = AwaitEnd();
    ASSERT_EQ(state["status"], "completed") << state.dump();
    EXPECT_EQ(state["forced_direct"], true);
    EXPECT_EQ(state["progress"]["stage"], "complete");
    EXPECT_EQ(state["progress"]["percentage"], 100);
    const auto& result = state["result"];
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["server_id"], "202");
    EXPECT_EQ(result["server_name"], "Other City");
    EXPECT_FALSE(result.contains("packet_loss"));
    EXPECT_GT(result["duration_ms"].get<int64_t>(), 0);
    RecordProperty("download_mbps", result["download_mbps"].dump());
    RecordProperty("upload_mbps", result["upload_mbps"].dump());
    ExpectNear(result["download_mbps"].get<double>(), kDirectMbps);
    ExpectNear(result["upload_mbps"].get<double>(), kDirectMbps);
    EXPECT_LE(state["started_at"].get<int64_t>(), state["completed_at"].get<int64_t>());
  });
  // Only cl0's address reached the server, so the name lookup and the test both went out by the
  // uplink.
  EXPECT_EQ(SeenClients(), std::vector<std::string>{"203.0.113.2"});
}

TEST_F(SpeedtestNetns, FailingDownloadEndsInErrorWithTheProgressKept) {
  RegisterOnce();
  // The server fails the download with 500, so the run ends in error after the ping stage.
  auto server = StartServer("download500");
  RunInNetns(client_, [&] {
    ASSERT_EQ(ExecAction("speedtest", nlohmann::json::object()).code, 0);
    const auto state = AwaitEnd();
    ASSERT_EQ(state["status"], "error") << state.dump();
    EXPECT_TRUE(state.contains("completed_at"));
    // The progress stays where the failure happened: download_test at 40, not reset or moved on.
    EXPECT_EQ(state["progress"]["stage"], "download_test");
    EXPECT_EQ(state["progress"]["percentage"], 40);
    EXPECT_EQ(state["result"]["success"], false);
    const std::string error = state["result"]["error"];
    EXPECT_TRUE(error.starts_with("download test failed: ")) << error;
    EXPECT_NE(error.find("500"), std::string::npos) << error;
  });
}

TEST_F(SpeedtestNetns, StalledServerEndsAtTheLimitAndOnlyOneTestStarts) {
  RegisterOnce();
  auto server = StartServer("stall", 1500, /*limit_ms=*/2000);
  RunInNetns(client_, [&] {
    std::vector<SResponse> answers(2);
    {
      // Two concurrent requests; leaving the inner scope joins both threads before the answers are
      // counted.
      std::jthread first([&] { answers[0] = ExecAction("speedtest", nlohmann::json::object()); });
      std::jthread second([&] { answers[1] = ExecAction("speedtest", nlohmann::json::object()); });
    }
    int started = 0;
    int refused = 0;
    for (const auto& answer : answers) {
      if (answer.code == 0) ++started;
      if (answer.code == 400 && answer.message == "Speedtest already running") ++refused;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 1);
    const auto begin = std::chrono::steady_clock::now();
    const auto state = AwaitEnd();
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(state["status"], "error") << state.dump();
    // With a 2000 ms limit the run must end well within six seconds of polling.
    EXPECT_LT(waited, std::chrono::seconds(6));
    const std::string error = state["result"]["error"];
    EXPECT_NE(error.find("time limit"), std::string::npos) << error;
    // The next test may start.
    EXPECT_EQ(ExecAction("speedtest", nlohmann::json::object()).code, 0);
    EXPECT_EQ(AwaitEnd()["status"], "error");
  });
}

// A stop ends a test waiting on a server that never answers at once, long before the test's own limit.
TEST_F(SpeedtestNetns, StopEndsATestInProgress) {
  // A limit of a minute, so an ending within ten seconds can only come from the stop.
  auto server = StartServer("stall", 1500, /*limit_ms=*/60000);
  RunInNetns(client_, [&] {
    ASSERT_TRUE(runner_.Start(false, ""));
    // Waits up to about five seconds for the server to record the client, so the stop lands
    // mid-test.
    for (int polls = 0; polls < 500 && SeenClients().empty(); ++polls)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(SeenClients().empty()) << "the test never reached the server";
    const auto begin = std::chrono::steady_clock::now();
    // Stop returns only once the run has ended, so the state read next is already final.
    runner_.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    const auto state = runner_.GetState();
    ASSERT_EQ(state["status"], "error") << state.dump();
    const std::string error = state["result"]["error"];
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
    // After Stop the runner refuses further starts.
    EXPECT_FALSE(runner_.Start(false, ""));
  });
}

// A stop while the server list is on its way (the list never comes) is reported as a stop, not as a list
// that does not parse.
TEST_F(SpeedtestNetns, StopDuringTheServerListFetchReportsStopped) {
  auto server = StartServer("slowlist", 1500, /*limit_ms=*/60000);
  RunInNetns(client_, [&] {
    ASSERT_TRUE(runner_.Start(false, ""));
    // The slowlist server never sends the list, so the stop lands while the list request is
    // pending.
    ASSERT_TRUE(AwaitRequest("/api/js/servers")) << "the test never asked for the server list";
    runner_.Stop();
    const auto state = runner_.GetState();
    ASSERT_EQ(state["status"], "error") << state.dump();
    EXPECT_EQ(state["result"]["error"], "failed to fetch servers: speed test stopped") << state.dump();
  });
}

}  // namespace
}  // namespace zelto::control
