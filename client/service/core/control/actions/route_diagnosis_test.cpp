// The diagnosis run with a scripted tracer and carrier: progress steps, node results, the choice of the best
// node and the carrier recommendations.
#include "client/service/core/control/actions/route_diagnosis.h"

#include <map>

#include "gtest/gtest.h"

namespace zelto::control {
namespace {

using traceroute::Hop;
using traceroute::RouteType;
using traceroute::TraceOptions;
using traceroute::TraceOutcome;
using traceroute::TraceResult;

// Builds a node result as the scoring reads it: quality comes from the route type's own rating, a
// non-empty error marks a failed trace, and answered false marks a node that no hop replied for;
// TotalHops and Reached keep their defaults.
DiagnoseNodeResult Node(std::string id, std::string type, double rtt, std::string error = "",
                        bool answered = true) {
  DiagnoseNodeResult node;
  node.NodeID = id;
  node.NodeName = id + "-name";
  node.RouteType = type;
  node.RouteQuality = RouteType(type).Quality();
  node.AvgRTTMs = rtt;
  node.Error = std::move(error);
  node.AnsweredHop = answered;
  return node;
}

// Carries only the carrier key and display name; the scoring cases need nothing else.
DiagnoseCarrierInfo Carrier(std::string key, std::string name) {
  DiagnoseCarrierInfo carrier;
  carrier.Carrier = std::move(key);
  carrier.CarrierName = std::move(name);
  return carrier;
}

DiagnoseCarrierInfo Unicom() {
  return Carrier("china_unicom", "中国联通");
}

TEST(DiagnoseScoring, BestNodeAndCarrierRecommendations) {
  struct Case {
    std::string what;
    std::vector<DiagnoseNodeResult> nodes;
    std::optional<DiagnoseCarrierInfo> carrier;
    std::string best;
    std::vector<std::pair<std::string, int>> recommendations;
  };
  // Each case fills only NodeResults and Carrier, so the choice and the priorities depend on route
  // type, RTT, error and AnsweredHop alone. In the 2000 ms case neither node becomes best, yet the
  // carrier's preferences still recommend both.
  const std::vector<Case> cases{
      {"equal scores: the first wins",
       {Node("a", "cn2_gia", 30), Node("b", "cn2_gia", 30)},
       {},
       "a",
       {{"a", 1}}},
      {"score -5 is never best", {Node("slow", "unknown", 250)}, {}, "", {}},
      {"carrier preference skips the best node",
       {Node("vip", "as4837", 10), Node("premium", "as9929", 250)},
       Unicom(),
       "vip",
       {{"vip", 1}, {"premium", 2}}},
      {"a failed trace is never best",
       {Node("bad", "unknown", 0, "failed to resolve target: x"), Node("ok", "unknown", 60)},
       {},
       "ok",
       {{"ok", 1}}},
      {"a node no hop answered for is never best",
       {Node("silent", "unknown", 0, "", false), Node("ok", "unknown", 60)},
       {},
       "ok",
       {{"ok", 1}}},
      {"carrier preferences without a best node",
       {Node("x", "cmin2", 2000), Node("y", "cn2_gia", 2000)},
       Carrier("other", "其他运营商"),
       "",
       {{"y", 2}, {"x", 4}}},
  };
  // A fresh result for each case keeps one case's best node and recommendations out of the next.
  for (const auto& c : cases) {
    DiagnoseResult result;
    result.NodeResults = c.nodes;
    result.Carrier = c.carrier;
    ChooseBestAndRecommend(result);
    EXPECT_EQ(result.BestNodeID, c.best) << c.what;
    std::vector<std::pair<std::string, int>> recommendations;
    for (const auto& r : result.Recommendations) recommendations.emplace_back(r.NodeID, r.Priority);
    EXPECT_EQ(recommendations, c.recommendations) << c.what;
    // ToJSON must leave out best_node_id and recommendations when they are empty, rather than
    // writing an empty string or array.
    const auto json = ToJSON(result);
    EXPECT_EQ(json.contains("best_node_id"), !c.best.empty()) << c.what;
    EXPECT_EQ(json.contains("recommendations"), !c.recommendations.empty()) << c.what;
  }
}

// An unknown type name still yields a RouteType, and its description is the generic unknown text.
TEST(DiagnoseScoring, RouteTypeTexts) {
  EXPECT_TRUE(IsPremiumRoute(RouteType("as4837")));
  EXPECT_FALSE(IsPremiumRoute(RouteType("ntt")));
  EXPECT_EQ(GetRouteDescription(RouteType("nope")), "Unknown route type.");
  EXPECT_EQ(GetCarrierRecommendations("china_mobile"), (std::vector<std::string>{"cmin2", "cmi", "as9929"}));
}

// Answers each host from a script and notes the progress the state showed when the trace began.
class ScriptedTracer final : public traceroute::Tracer {
 public:
  // The state is read on every Trace, so the run must have reported progress before its first
  // trace. A host missing from the script makes at throw.
  ScriptedTracer(DiagnoseState& state, std::map<std::string, TraceOutcome> script)
      : state_(state), script_(std::move(script)) {}
  common::Status Close() override { return {}; }
  bool SupportsICMP() override { return true; }
  // Only the last call's options are kept, which is enough here because every node gets the same
  // options.
  TraceOutcome Trace(const std::string& host, const TraceOptions& options) override {
    percentages.push_back(state_.GetState()["progress"]["percentage"].get<int>());
    options_seen = options;
    return script_.at(host);
  }
  // The callback is dropped; each answer comes whole from the script.
  TraceOutcome TraceWithCallback(const std::string& host, const TraceOptions& options,
                                 const traceroute::HopCallback&) override {
    return Trace(host, options);
  }
  std::vector<int> percentages;
  TraceOptions options_seen;

 private:
  DiagnoseState& state_;
  std::map<std::string, TraceOutcome> script_;
};

// A trace that reached ip at its first hop, with the RTT given both as a duration and in
// milliseconds and the route quality taken from the type.
TraceOutcome Reached(const std::string& ip, const std::string& type, double rtt) {
  TraceResult result;
  result.Target = ip;
  result.TargetIP = ip;
  Hop hop;
  hop.TTL = 1;
  hop.IP = ip;
  hop.RTT = std::chrono::microseconds(static_cast<int64_t>(rtt * 1000));
  hop.RTTMs = rtt;
  result.Hops = {hop};
  result.TotalHops = 1;
  result.ReachedTarget = true;
  result.routeType = RouteType(type);
  result.RouteQuality = result.routeType.Quality();
  result.AvgRTTMs = rtt;
  return {result, std::nullopt};
}

TEST(Diagnosis, RunReportsProgressAndNodeResultsInRequestOrder) {
  DiagnoseState state;
  // The test marks the run started itself and checks that a second claim is refused; runDiagnosis
  // then runs on this thread and returns with the state completed.
  ASSERT_TRUE(state.TrySetRunning());
  EXPECT_FALSE(state.TrySetRunning());
  TraceResult unresolved;
  unresolved.Error = "failed to resolve target: lookup nowhere.invalid: no addresses found";
  // The third host fails with an error both in its result and in the outcome, and the run must
  // still go on to the fourth.
  ScriptedTracer tracer(state, {{"203.0.113.1", Reached("203.0.113.1", "cn2_gia", 40)},
                                {"203.0.113.2", Reached("203.0.113.2", "as9929", 20)},
                                {"nowhere.invalid", {unresolved, common::Error(unresolved.Error)}},
                                {"203.0.113.4", Reached("203.0.113.4", "cmi", 10)}});
  std::vector<int> carrier_percentages;
  // Noting the progress at call time shows that the carrier is asked once, at 5 percent, before
  // the first trace.
  DiagnoseDeps deps{[&]() -> common::Result<traceroute::CarrierInfo> {
                      carrier_percentages.push_back(state.GetState()["progress"]["percentage"].get<int>());
                      return traceroute::CarrierInfo{traceroute::Carrier("china_mobile"),
                                                     "中国移动",
                                                     "111.1.1.1",
                                                     9808,
                                                     "CMNET",
                                                     "Guangdong",
                                                     "Shenzhen",
                                                     "CN"};
                    },
                    [&]() -> traceroute::Tracer& { return tracer; }};
  // The second node has no id or name, and the results show its host for both.
  runDiagnosis(state, deps,
               {{"n1", "One", "203.0.113.1"},
                {"", "", "203.0.113.2"},
                {"n3", "Three", "nowhere.invalid"},
                {"n4", "", "203.0.113.4"}},
               20, 2000, true);

  EXPECT_EQ(carrier_percentages, std::vector<int>{5});
  // With four nodes, each trace begins 20 points after the one before, starting from 10; the state
  // ends at 95 in the analyzing stage.
  EXPECT_EQ(tracer.percentages, (std::vector<int>{10, 30, 50, 70}));
  EXPECT_EQ(tracer.options_seen.MaxHops, 20);
  EXPECT_EQ(tracer.options_seen.Timeout, std::chrono::milliseconds(2000));
  // Retries is not a parameter of runDiagnosis, so the run itself sets 2.
  EXPECT_EQ(tracer.options_seen.Retries, 2);
  const auto data = state.GetState();
  EXPECT_EQ(data["status"], "completed");
  EXPECT_EQ(data["progress"]["percentage"], 95);
  EXPECT_EQ(data["progress"]["stage"], "analyzing");
  EXPECT_TRUE(data.contains("completed_at"));
  const auto& result = data["result"];
  EXPECT_EQ(result["carrier"]["carrier"], "china_mobile");
  EXPECT_EQ(result["carrier"]["province"], "Guangdong");
  ASSERT_EQ(result["node_results"].size(), 4u);
  EXPECT_EQ(result["node_results"][1]["node_id"], "203.0.113.2");
  EXPECT_EQ(result["node_results"][1]["node_name"], "203.0.113.2");
  EXPECT_EQ(result["node_results"][1]["route_name"], "AS9929 (CU Premium)");
  EXPECT_EQ(result["node_results"][1]["is_premium"], true);
  EXPECT_EQ(result["node_results"][2]["route_type"], "unknown");
  EXPECT_EQ(result["node_results"][2]["error"], unresolved.Error);
  EXPECT_EQ(result["best_node_id"], "203.0.113.2");  // 5*20 - 2 beats 5*20 - 4 and 4*20 - 1
  // Mobile prefers cmin2 (none here), then cmi, then as9929 (the best node, not repeated).
  ASSERT_EQ(result["recommendations"].size(), 2u);
  EXPECT_EQ(result["recommendations"][1]["node_id"], "n4");
  EXPECT_EQ(result["recommendations"][1]["reason"], "Recommended for 中国移动");
  EXPECT_EQ(result["recommendations"][1]["priority"], 3);
}

// When the look-up fails the run goes on: the result has no carrier, and with no carrier
// preferences the only recommendation is the best node.
TEST(Diagnosis, CarrierFailureLeavesOnlyTheBestNode) {
  DiagnoseState state;
  EXPECT_EQ(state.GetState().dump(), R"({"status":""})");
  ASSERT_TRUE(state.TrySetRunning());
  ScriptedTracer tracer(state, {{"203.0.113.1", Reached("203.0.113.1", "cmi", 10)}});
  DiagnoseDeps deps{[]() -> common::Result<traceroute::CarrierInfo> { return common::Error("offline"); },
                    [&]() -> traceroute::Tracer& { return tracer; }};
  runDiagnosis(state, deps, {{"n1", "One", "203.0.113.1"}}, 20, 2000, true);
  const auto result = state.GetState()["result"];
  EXPECT_FALSE(result.contains("carrier"));
  EXPECT_EQ(result["recommendations"].size(), 1u);
  EXPECT_EQ(tracer.percentages, std::vector<int>{10});
}

}  // namespace
}  // namespace zelto::control
