// "diagnose_routes" through the action table, tracing four nodes over the routed chain of namespaces, one of
// them unreachable, with the carrier asked of a loopback stand-in.
#include <cstdlib>
#include <thread>

#include "client/service/core/control/actions/route_diagnosis_actions.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/traceroute/trace_chain.h"
#include "gtest/gtest.h"
#include "tests/support/script_server.h"

namespace zelto::control {
namespace {

using testing::ScriptServer;
using testing::TraceChain;

nlohmann::ordered_json Status() {
  const SResponse response = ExecAction("get_diagnose_status", nlohmann::json::object());
  EXPECT_EQ(response.code, 0);
  EXPECT_EQ(response.message, "Diagnosis status");
  return response.data;
}

TEST(DiagnoseRoutesNetns, FourNodesOneUnreachable) {
  RegisterRouteDiagnosisActions();
  EXPECT_EQ(Status().dump(), R"({"status":""})");
  EXPECT_EQ(ExecAction("diagnose_routes", {{"nodes", nlohmann::json::array()}}).message,
            "At least one node is required");
  EXPECT_EQ(ExecAction("diagnose_routes", {{"nodes", {{{"host", "a b; rm -rf /"}}}}}).code, 400);

  TraceChain chain;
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
}

}  // namespace
}  // namespace zelto::control
