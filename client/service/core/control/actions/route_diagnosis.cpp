/*
 * Runs a route diagnosis over a list of nodes on a background task and reports progress and
 * results as JSON. DiagnoseRunner::Start first claims DiagnoseState, which refuses a second run
 * while one is going, then hands runDiagnosis to a stoppable, pool-backed run. runDiagnosis
 * optionally detects the carrier, traces each node in turn while publishing progress, scores the
 * results with ChooseBestAndRecommend, and stores the final result through SetCompleted. GetState
 * reads one snapshot of status, timestamps, progress and result. DiagnoseDeps carries the carrier
 * detector and tracer as callables, and DefaultDiagnoseDeps binds them to traceroute.
 */
#include "client/service/core/control/actions/route_diagnosis.h"

#include <chrono>

#include "client/service/common/format.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

using nlohmann::ordered_json;
using traceroute::RouteType;

ordered_json ToJSON(const DiagnoseCarrierInfo& carrier) {
  return {{"carrier", carrier.Carrier},    {"carrier_name", carrier.CarrierName},
          {"public_ip", carrier.PublicIP}, {"asn", carrier.ASN},
          {"as_name", carrier.ASName},     {"city", carrier.City},
          {"province", carrier.Province}};
}

// node_name, description and error are written only when non-empty; every other key is always
// present.
ordered_json ToJSON(const DiagnoseNodeResult& node) {
  ordered_json out{{"node_id", node.NodeID}};
  if (!node.NodeName.empty()) out["node_name"] = node.NodeName;
  out["host"] = node.Host;
  out["target_ip"] = node.TargetIP;
  out["route_type"] = node.RouteType;
  out["route_name"] = node.RouteName;
  out["route_quality"] = node.RouteQuality;
  out["is_premium"] = node.IsPremium;
  out["avg_rtt_ms"] = node.AvgRTTMs;
  out["total_hops"] = node.TotalHops;
  out["reached"] = node.Reached;
  if (!node.Description.empty()) out["description"] = node.Description;
  if (!node.Error.empty()) out["error"] = node.Error;
  return out;
}

ordered_json ToJSON(const DiagnoseRecommendation& recommendation) {
  return {{"node_id", recommendation.NodeID},
          {"node_name", recommendation.NodeName},
          {"reason", recommendation.Reason},
          {"priority", recommendation.Priority}};
}

// AnsweredHop ends up true if any hop did not time out: hops [timeout, timeout, reply] give true,
// while all timeouts or no hops give false.
DiagnoseNodeResult FromTrace(const DiagnoseNodeInput& node, const traceroute::TraceResult& trace) {
  DiagnoseNodeResult result;
  result.NodeID = node.ID;
  result.NodeName = node.Name;
  result.Host = node.Host;
  result.TargetIP = trace.TargetIP;
  result.RouteType = trace.routeType.Key();
  result.RouteName = trace.routeType.DisplayName();
  result.RouteQuality = trace.RouteQuality;
  result.IsPremium = IsPremiumRoute(trace.routeType);
  result.AvgRTTMs = trace.AvgRTTMs;
  result.TotalHops = trace.TotalHops;
  result.Reached = trace.ReachedTarget;
  result.Description = GetRouteDescription(trace.routeType);
  result.Error = trace.Error;
  for (const auto& hop : trace.Hops) result.AnsweredHop = result.AnsweredHop || !hop.Timeout;
  return result;
}

// The non-empty Error keeps this node out of both the best-node choice and the carrier
// recommendations.
DiagnoseNodeResult FailedNode(const DiagnoseNodeInput& node, const std::string& error) {
  DiagnoseNodeResult result;
  result.NodeID = node.ID;
  result.NodeName = node.Name;
  result.Host = node.Host;
  result.RouteType = "unknown";
  result.RouteName = "Unknown";
  result.RouteQuality = 1;
  result.Error = error;
  return result;
}

}  // namespace

ordered_json ToJSON(const DiagnoseProgress& progress) {
  return {{"stage", progress.Stage},
          {"message", progress.Message},
          {"percentage", progress.Percentage},
          {"current_node", progress.CurrentNode},
          {"total_nodes", progress.TotalNodes},
          {"traced_nodes", progress.TracedNodes}};
}

// carrier, recommendations, best_node_id and error are included only when they are set.
ordered_json ToJSON(const DiagnoseResult& result) {
  ordered_json out{{"success", result.Success}};
  if (result.Carrier) out["carrier"] = ToJSON(*result.Carrier);
  out["node_results"] = ordered_json::array();
  for (const auto& node : result.NodeResults) out["node_results"].push_back(ToJSON(node));
  if (!result.Recommendations.empty()) {
    out["recommendations"] = ordered_json::array();
    for (const auto& recommendation : result.Recommendations)
      out["recommendations"].push_back(ToJSON(recommendation));
  }
  if (!result.BestNodeID.empty()) out["best_node_id"] = result.BestNodeID;
  if (!result.Error.empty()) out["error"] = result.Error;
  out["duration_ms"] = result.DurationMs;
  return out;
}

// Reads the run once, so status, timestamps, progress and result all come from the same snapshot;
// zero timestamps are left out.
ordered_json DiagnoseState::GetState() const {
  const auto run = run_.Get();
  ordered_json state{{"status", run.status}};
  if (run.started_at > 0) state["started_at"] = run.started_at;
  if (run.completed_at > 0) state["completed_at"] = run.completed_at;
  if (run.progress) state["progress"] = ToJSON(*run.progress);
  if (run.result) state["result"] = ToJSON(*run.result);
  return state;
}

bool DiagnoseState::IsRunning() const {
  return run_.IsRunning();
}

// Start calls this before launching anything; false means the run was refused, and nothing is
// launched.
bool DiagnoseState::TrySetRunning() {
  return run_.TryStart({});
}

void DiagnoseState::UpdateProgress(const std::string& stage, const std::string& message,
                                   const std::string& currentNode, int percentage, int totalNodes,
                                   int tracedNodes) {
  // Each update publishes a new immutable progress object, so a reader holding the previous one
  // never sees it change underneath.
  run_.SetProgress(std::make_shared<const DiagnoseProgress>(
      DiagnoseProgress{stage, message, percentage, currentNode, totalNodes, tracedNodes}));
}

void DiagnoseState::SetCompleted(std::shared_ptr<const DiagnoseResult> result) {
  run_.Finish("completed", std::move(result));
}

bool IsPremiumRoute(const RouteType& type) {
  // Route quality 4 or higher counts as premium.
  return type.Quality() >= 4;
}

std::string GetRouteDescription(const RouteType& type) {
  // Built once on first call and keyed by RouteType::Key().
  static const std::map<std::string, std::string> descriptions{
      {"cn2_gia",
       "CN2 GIA is China Telecom's premium international backbone, offering low latency and high "
       "stability for all three carriers."},
      {"as9929",
       "AS9929 (CUII) is China Unicom's premium backbone, offering excellent performance for Unicom and "
       "Mobile users."},
      {"cmin2", "CMIN2 is China Mobile's premium international backbone, best for China Mobile users."},
      {"as4837",
       "AS4837 is China Unicom's optimized backbone, good performance with better cost efficiency."},
      {"cmi", "CMI is China Mobile International's backbone, providing direct routes for Mobile users."},
      {"ntt", "NTT is a major international transit provider with good connectivity to Asia."},
      {"telia", "Telia is a European transit provider with decent global coverage."},
      {"163", "163 is China Telecom's standard backbone, may experience congestion during peak hours."},
      {"cmnet", "CMNET is China Mobile's standard backbone, performance varies by region."},
      {"cogent", "Cogent is a budget international transit, may have congestion during peak hours."},
  };
  const auto it = descriptions.find(type.Key());
  // Keys not in the table fall back to a generic text.
  return it != descriptions.end() ? it->second : "Unknown route type.";
}

std::vector<std::string> GetCarrierRecommendations(const std::string& carrier) {
  // Each carrier key maps to an ordered list of preferred route keys; unrecognised or empty
  // carriers get the final default list.
  if (carrier == "china_mobile") return {"cmin2", "cmi", "as9929"};
  if (carrier == "china_unicom") return {"as9929", "as4837", "cn2_gia"};
  if (carrier == "china_telecom") return {"cn2_gia", "as9929", "as4837"};
  return {"cn2_gia", "as9929", "cmin2"};
}

// The score is quality × 20 − RTT/10: quality 5 at 120 ms scores 88, which beats quality 4 at 20
// ms, which scores 78. Because best_score starts at −1, a node scoring −1 or lower can never be
// chosen. Ties keep the earlier node because the comparison is strict.
void ChooseBestAndRecommend(DiagnoseResult& result) {
  const DiagnoseNodeResult* best = nullptr;
  double best_score = -1;
  for (const auto& node : result.NodeResults) {
    // A node whose trace failed, or that no hop answered for, tells nothing about its route.
    if (!node.Error.empty() || !node.AnsweredHop) continue;
    const double score = node.RouteQuality * 20 - node.AvgRTTMs / 10;
    if (score > best_score) {
      best_score = score;
      best = &node;
    }
  }
  if (best != nullptr) {
    result.BestNodeID = best->NodeID;
    // The best node always takes priority 1.
    result.Recommendations.push_back({best->NodeID, best->NodeName, "Best route quality and latency", 1});
  }
  // Carrier-based recommendations need a detected carrier.
  if (!result.Carrier || result.NodeResults.empty()) return;
  const auto preferences = GetCarrierRecommendations(result.Carrier->Carrier);
  // The k-th preference gets priority k + 2. Only the first matching node per preference is added,
  // skipping failed nodes and the best node.
  for (size_t k = 0; k < preferences.size(); ++k) {
    for (const auto& node : result.NodeResults) {
      if (node.Error.empty() && node.NodeID != result.BestNodeID && node.RouteType == preferences[k]) {
        result.Recommendations.push_back({node.NodeID, node.NodeName,
                                          "Recommended for " + result.Carrier->CarrierName,
                                          static_cast<int>(k) + 2});
        break;
      }
    }
  }
}

DiagnoseDeps DefaultDiagnoseDeps(traceroute::Tracer& tracer) {
  // The tracer is captured by reference, so it must outlive the returned deps.
  return {[] { return traceroute::DetectCarrier(); }, [&tracer]() -> traceroute::Tracer& { return tracer; }};
}

void runDiagnosis(DiagnoseState& state, const DiagnoseDeps& deps, const std::vector<DiagnoseNodeInput>& nodes,
                  int maxHops, int timeoutMs, bool detectCarrier, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  const int n = static_cast<int>(nodes.size());
  log::Info("[control] Starting route diagnosis for %d nodes", n);
  auto result = std::make_shared<DiagnoseResult>();

  // A failed detection is only logged; the diagnosis continues without carrier data.
  if (detectCarrier) {
    state.UpdateProgress("detecting_carrier", "Detecting carrier...", "", 5, n, 0);
    auto carrier = deps.DetectCarrier();
    if (!carrier) {
      log::Warn("[control] Failed to detect carrier: %v", carrier.error());
    } else {
      result->Carrier =
          DiagnoseCarrierInfo{carrier->carrier.Key(), carrier->CarrierName, carrier->PublicIP, carrier->ASN,
                              carrier->ASName,        carrier->City,        carrier->Province};
      log::Info("[control] Carrier detected: %s (%s)", carrier->CarrierName, carrier->PublicIP);
    }
  }

  traceroute::Tracer& tracer = deps.GetTracer();
  // The stop token is passed into each trace, so a stop request can end a trace that is already
  // running, not just prevent the next one.
  const traceroute::TraceOptions options{
      .MaxHops = maxHops, .Timeout = std::chrono::milliseconds(timeoutMs), .Retries = 2, .Stop = stop};
  // Stop is checked before each node. When stopped, the remaining nodes are skipped, but analysis
  // and SetCompleted still run on what was collected.
  for (int i = 0; i < n && !stop.stop_requested(); ++i) {
    // The input is copied so that a missing ID or name can default to the host.
    DiagnoseNodeInput node = nodes[static_cast<size_t>(i)];
    if (node.ID.empty()) node.ID = node.Host;
    if (node.Name.empty()) node.Name = node.Host;
    // Progress runs from 10 up to below 90 by integer division; with n=4 it reports 10, 30, 50 and
    // 70, then 95 at the analyzing stage.
    state.UpdateProgress("tracing_nodes", "Tracing " + node.Name + "...", node.Name, i * 80 / n + 10, n, i);
    log::Debug("[control] Tracing node %d/%d: %s (%s)", i + 1, n, node.Name, node.Host);
    auto [trace, error] = tracer.Trace(node.Host, options);
    if (error) {
      log::Warn("[control] Failed to trace %s: %v", node.Host, *error);
      result->NodeResults.push_back(FailedNode(node, error->Message()));
      continue;
    }
    DiagnoseNodeResult traced = FromTrace(node, trace);
    log::Debug("[control] Node %s: route=%s quality=%d rtt=%.2fms", node.Name, traced.RouteName,
               traced.RouteQuality, traced.AvgRTTMs);
    result->NodeResults.push_back(std::move(traced));
  }
  (void)tracer.Close();

  state.UpdateProgress("analyzing", "Analyzing results...", "", 95, n, n);
  ChooseBestAndRecommend(*result);
  result->DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // These are copied out before result is moved into the state, so the log line below does not
  // read through the moved-from pointer.
  const auto node_count = result->NodeResults.size();
  const auto duration = result->DurationMs;
  const std::string best = result->BestNodeID;
  state.SetCompleted(std::move(result));
  log::Info("[control] Route diagnosis complete: %d nodes traced in %dms, best=%s", node_count, duration,
            best);
}

DiagnoseRunner::DiagnoseRunner(common::BlockingPool& pool, DiagnoseDeps deps)
    : deps_(std::move(deps)), run_(pool) {}

// Requests a stop of the run whose task captures this runner.
DiagnoseRunner::~DiagnoseRunner() {
  Stop();
}

bool DiagnoseRunner::Start(std::vector<DiagnoseNodeInput> nodes, int maxHops, int timeoutMs,
                           bool detectCarrier) {
  // The state is claimed first, so a second Start during a run returns false without touching the
  // pool.
  if (!state_.TrySetRunning()) return false;
  const bool started =
      run_.Start([this, nodes = std::move(nodes), maxHops, timeoutMs, detectCarrier](std::stop_token stop) {
        runDiagnosis(state_, deps_, nodes, maxHops, timeoutMs, detectCarrier, std::move(stop));
      });
  // If the run cannot be started, the claimed state is closed as completed with an error instead
  // of being left marked running.
  if (!started) {
    auto stopped = std::make_shared<DiagnoseResult>();
    stopped->Success = false;
    stopped->Error = "service is stopping";
    state_.SetCompleted(std::move(stopped));
  }
  return started;
}

nlohmann::ordered_json DiagnoseRunner::GetState() const {
  return state_.GetState();
}

void DiagnoseRunner::Stop() {
  run_.Stop();
}

}  // namespace zelto::control
