// "diagnose_routes" through the action table, tracing four nodes over the routed chain of namespaces, one of
// them unreachable, with the carrier asked of a loopback stand-in; the runner's stop, and what runs of it
// leave behind when the hops' names never come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "client/service/common/owned.h"
#include "client/service/core/control/actions/route_diagnosis.h"
#include "client/service/core/control/actions/route_diagnosis_actions.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/control/http/testing/installed_action_table.h"
#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/traceroute/trace_chain.h"
#include "gtest/gtest.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

namespace zelto::control {
namespace {

using namespace std::chrono_literals;
using testing::ScriptServer;
using testing::TraceChain;

// A runner with a tracer and a pool of its own. The pool's threads start as the runs are started: in the
// client's namespace.
struct ClientDiagnosis {
  explicit ClientDiagnosis(int threads = 4, std::chrono::milliseconds name_wait = 500ms)
      : pool(threads, 5s, "diagnose"), tracer(pool, name_wait), runner(pool, DefaultDiagnoseDeps(tracer)) {}

  common::BlockingPool pool;
  traceroute::WindowsTracer tracer;
  DiagnoseRunner runner;
};

// Polls the runner until `done` holds for its state (bounded) and answers that state.
template <class Done>
nlohmann::ordered_json AwaitState(const DiagnoseRunner& runner, Done done) {
  nlohmann::ordered_json state;
  for (int polls = 0; polls < 3000; ++polls) {
    state = runner.GetState();
    if (done(state)) break;
    std::this_thread::sleep_for(5ms);
  }
  return state;
}

nlohmann::ordered_json Status() {
  const SResponse response = ExecAction("get_diagnose_status", nlohmann::json::object());
  EXPECT_EQ(response.code, 0);
  EXPECT_EQ(response.message, "Diagnosis status");
  return response.data;
}

TEST(DiagnoseRoutesNetns, FourNodesOneUnreachable) {
  const tun::testing::InstalledDialer dialer;  // binds the probes and the look-ups
  zelto::testing::InstalledActionTable();
  RegisterRouteDiagnosisActions();
  EXPECT_EQ(ExecAction("get_diagnose_status", nlohmann::json::object()).message, "Diagnosis unavailable");
  TraceChain chain;
  ClientDiagnosis diagnosis;
  std::optional<common::Installation<DiagnoseRunner>> installed(diagnosis.runner);
  EXPECT_EQ(Status().dump(), R"({"status":""})");
  EXPECT_EQ(ExecAction("diagnose_routes", {{"nodes", nlohmann::json::array()}}).message,
            "At least one node is required");
  EXPECT_EQ(ExecAction("diagnose_routes", {{"nodes", {{{"host", "a b; rm -rf /"}}}}}).code, 400);

  chain.RunInClient([&] {
    ScriptServer carrier("ip_info_server.py",
                         {"200", R"({"ip":"111.1.2.3","asn":"AS9808","org":"CMNET"})", "300"});
    setenv("ZELTO_CARRIER_LOOKUP_1", carrier.BaseUrl().c_str(), 1);

    const nlohmann::json request{{"nodes",
                                  {{{"id", "target"}, {"name", "Target"}, {"host", TraceChain::kTarget}},
                                   {{"host", "192.0.2.10"}},
                                   {{"id", "down"}, {"host", TraceChain::kUnreachable}},
                                   {{"id", "first"}, {"host", "192.0.2.1"}}}},
                                 {"max_hops", 1000},
                                 {"timeout_ms", 1}};
    const SResponse started = ExecAction("diagnose_routes", request);
    ASSERT_EQ(started.code, 0) << started.message;
    EXPECT_EQ(started.message, "Diagnosis started");
    EXPECT_EQ(started.data.dump(), R"({"started":true,"total_nodes":4})");
    const SResponse again = ExecAction("diagnose_routes", request);
    EXPECT_EQ(again.code, 400);
    EXPECT_EQ(again.message, "Diagnosis already running");

    std::vector<int> percentages;
    nlohmann::ordered_json state;
    for (int polls = 0; polls < 3000; ++polls) {
      state = Status();
      if (state.contains("progress")) {
        const int percentage = state["progress"]["percentage"];
        if (percentages.empty() || percentages.back() != percentage) percentages.push_back(percentage);
      }
      if (state["status"] == "completed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsetenv("ZELTO_CARRIER_LOOKUP_1");
    ASSERT_EQ(state["status"], "completed") << state.dump();
    // Every step seen comes in the run's order and the last report stays at 95.
    const std::vector<int> steps{5, 10, 30, 50, 70, 95};
    auto next = steps.begin();
    for (int percentage : percentages) {
      next = std::find(next, steps.end(), percentage);
      ASSERT_NE(next, steps.end()) << "out of order: " << percentage;
    }
    EXPECT_EQ(percentages.front(), 5);
    EXPECT_EQ(percentages.back(), 95);

    const auto& result = state["result"];
    EXPECT_EQ(result["carrier"]["carrier"], "china_mobile");
    EXPECT_EQ(result["carrier"]["public_ip"], "111.1.2.3");
    const auto& nodes = result["node_results"];
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0]["node_id"], "target");
    EXPECT_EQ(nodes[0]["total_hops"], 4);
    EXPECT_EQ(nodes[0]["reached"], true);
    EXPECT_EQ(nodes[0]["target_ip"], TraceChain::kTarget);
    EXPECT_EQ(nodes[1]["node_id"], "192.0.2.10");
    EXPECT_EQ(nodes[1]["node_name"], "192.0.2.10");
    EXPECT_EQ(nodes[1]["total_hops"], 3);
    EXPECT_EQ(nodes[2]["node_id"], "down");
    EXPECT_EQ(nodes[2]["reached"], false);
    EXPECT_EQ(nodes[2]["total_hops"], 64);  // max_hops 1000 is held to 64
    EXPECT_EQ(nodes[3]["total_hops"], 1);
    for (const auto& node : nodes) {
      EXPECT_EQ(node["route_type"], "unknown");
      EXPECT_EQ(node["route_name"], "Unknown");
      EXPECT_EQ(node["is_premium"], false);
      EXPECT_FALSE(node.contains("error")) << node.dump();
    }
    ASSERT_TRUE(result.contains("best_node_id")) << result.dump();
    EXPECT_NE(result["best_node_id"], "down");
    EXPECT_EQ(result["recommendations"][0]["priority"], 1);
  });
  installed.reset();
  EXPECT_EQ(ExecAction("get_diagnose_status", nlohmann::json::object()).message, "Diagnosis unavailable");
}

// A stop ends the trace waiting on a silent router at once, and the run reports what it traced.
TEST(DiagnoseRoutesNetns, StopEndsARunInProgress) {
  const tun::testing::InstalledDialer dialer;  // binds the probes and the look-ups
  TraceChain chain;
  chain.Silence(1);
  chain.RunInClient([&] {
    ClientDiagnosis diagnosis;
    ASSERT_TRUE(diagnosis.runner.Start({{"target", "", TraceChain::kTarget}}, 8, 10000, false));
    const auto tracing = AwaitState(diagnosis.runner, [](const nlohmann::ordered_json& state) {
      return state.contains("progress") && state["progress"]["stage"] == "tracing_nodes";
    });
    ASSERT_EQ(tracing["progress"]["stage"], "tracing_nodes") << tracing.dump();
    const auto begin = std::chrono::steady_clock::now();
    diagnosis.runner.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "a silent hop alone waits 2 x 10 s";
    const auto state = diagnosis.runner.GetState();
    ASSERT_EQ(state["status"], "completed") << state.dump();
    EXPECT_EQ(state["result"]["node_results"][0]["error"], "trace stopped");
    EXPECT_FALSE(diagnosis.runner.Start({{"target", "", TraceChain::kTarget}}, 8, 100, false));
  });
}

// Every hop's name is asked of a resolver that never answers, so each look-up outlasts its wait and finishes
// later on the pool. Ten diagnoses leave the threads and the address space where ten diagnoses before them
// left them.
TEST(DiagnoseRoutesNetns, TenDiagnosesLeaveThreadsAndAddressSpaceAsTheyWere) {
  const tun::testing::InstalledDialer dialer;  // binds the probes and the look-ups
  TraceChain chain;
  chain.RunInClient([&] {
    // The client's resolver address, where queries are read by nobody.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &resolver.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver), 0);

    const auto diagnose_ten_times = [] {
      // As many threads as one run and its look-ups take: a second batch needs no thread the first did not.
      ClientDiagnosis diagnosis(3, 50ms);
      for (int run = 0; run < 10; ++run) {
        ASSERT_TRUE(diagnosis.runner.Start({{"r1", "", TraceChain::kHops[0]}}, 4, 300, false)) << run;
        const auto state = AwaitState(diagnosis.runner, [](const nlohmann::ordered_json& polled) {
          return polled["status"] == "completed";
        });
        ASSERT_EQ(state["status"], "completed") << state.dump();
        ASSERT_EQ(state["result"]["node_results"][0]["reached"], true) << state.dump();
      }
    };                     // the runner, the tracer (once its look-ups are done) and the pool end here
    diagnose_ten_times();  // the resolver's modules, the allocator's arenas and the threads' stacks settle
    const testing::Footprint before = testing::ReadFootprint();
    diagnose_ten_times();
    // A joined thread's task can still be listed for a moment: the kernel wakes the joiner first.
    testing::Footprint after = testing::ReadFootprint();
    for (int i = 0; i < 200 && after.threads > before.threads; ++i) {
      std::this_thread::sleep_for(10ms);
      after = testing::ReadFootprint();
    }
    close(silent);
    EXPECT_EQ(after.threads, before.threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers map bookkeeping of their own for every thread.
    EXPECT_EQ(after.address_space_kib, before.address_space_kib);
#endif
    RecordProperty("address_space_kib", std::to_string(after.address_space_kib));
  });
}

}  // namespace
}  // namespace zelto::control
