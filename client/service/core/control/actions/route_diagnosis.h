// Route diagnosis: the user's carrier, a trace to each tunnel node, each route rated, the best node chosen by
// quality and latency and further nodes recommended for the carrier. The runner runs one diagnosis at a time
// on a blocking pool; its state answers the polls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "client/service/common/background_run.h"
#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/traceroute/carrier.h"
#include "client/service/core/traceroute/tracer.h"

namespace zelto::control {

struct DiagnoseNodeInput {
  std::string ID;
  std::string Name;
  std::string Host;
};

struct DiagnoseProgress {
  std::string Stage;
  std::string Message;
  int Percentage = 0;
  std::string CurrentNode;
  int TotalNodes = 0;
  int TracedNodes = 0;
};

struct DiagnoseCarrierInfo {
  std::string Carrier;
  std::string CarrierName;
  std::string PublicIP;
  int ASN = 0;
  std::string ASName;
  std::string City;
  std::string Province;
};

struct DiagnoseNodeResult {
  std::string NodeID;
  std::string NodeName;
  std::string Host;
  std::string TargetIP;
  std::string RouteType;
  std::string RouteName;
  int RouteQuality = 0;
  bool IsPremium = false;
  double AvgRTTMs = 0;
  int TotalHops = 0;
  bool Reached = false;
  std::string Description;
  std::string Error;
  // Not part of the answer: whether any hop answered. A node without one is never the best.
  bool AnsweredHop = false;
};

struct DiagnoseRecommendation {
  std::string NodeID;
  std::string NodeName;
  std::string Reason;
  int Priority = 0;
};

struct DiagnoseResult {
  bool Success = true;
  std::optional<DiagnoseCarrierInfo> Carrier;
  std::vector<DiagnoseNodeResult> NodeResults;
  std::vector<DiagnoseRecommendation> Recommendations;
  std::string BestNodeID;
  std::string Error;
  int64_t DurationMs = 0;
};

nlohmann::ordered_json ToJSON(const DiagnoseProgress& progress);
nlohmann::ordered_json ToJSON(const DiagnoseResult& result);

// The process's diagnosis state.
class DiagnoseState {
 public:
  // {"status", ["started_at"], ["completed_at"], ["progress"], ["result"]}
  nlohmann::ordered_json GetState() const;
  bool IsRunning() const;
  // Marks a run started unless one runs; false then, and nothing changes.
  bool TrySetRunning();
  void UpdateProgress(const std::string& stage, const std::string& message, const std::string& currentNode,
                      int percentage, int totalNodes, int tracedNodes);
  void SetCompleted(std::shared_ptr<const DiagnoseResult> result);

 private:
  using Run = common::BackgroundRun<std::monostate, DiagnoseProgress, DiagnoseResult>;
  // A new run shows no result until its own.
  Run run_{Run::LastResult::kCleared};
};

// The premium mark and the description the diagnosis shows for a route type.
bool IsPremiumRoute(const traceroute::RouteType& type);
std::string GetRouteDescription(const traceroute::RouteType& type);
// The carrier's three preferred route types in order.
std::vector<std::string> GetCarrierRecommendations(const std::string& carrier);

// Fills "best_node_id" and the recommendations from the node results and the carrier.
void ChooseBestAndRecommend(DiagnoseResult& result);

// What a run needs from outside: the carrier look-up and the tracer.
struct DiagnoseDeps {
  std::function<common::Result<traceroute::CarrierInfo>()> DetectCarrier;
  std::function<traceroute::Tracer&()> GetTracer;
};

// The public carrier look-up and `tracer`.
DiagnoseDeps DefaultDiagnoseDeps(traceroute::Tracer& tracer);

// A request for `stop` ends the trace in progress and skips the nodes left; the result holds what was traced.
void runDiagnosis(DiagnoseState& state, const DiagnoseDeps& deps, const std::vector<DiagnoseNodeInput>& nodes,
                  int maxHops, int timeoutMs, bool detectCarrier, std::stop_token stop = {});

class DiagnoseRunner {
 public:
  DiagnoseRunner(common::BlockingPool& pool, DiagnoseDeps deps);
  ~DiagnoseRunner();  // Stop
  DiagnoseRunner(const DiagnoseRunner&) = delete;
  DiagnoseRunner& operator=(const DiagnoseRunner&) = delete;

  // Starts a diagnosis unless one runs; false then, and nothing changes.
  bool Start(std::vector<DiagnoseNodeInput> nodes, int maxHops, int timeoutMs, bool detectCarrier);
  // See DiagnoseState::GetState.
  nlohmann::ordered_json GetState() const;
  // Ends a diagnosis in progress at once and waits for it; later starts are refused.
  void Stop();

 private:
  const DiagnoseDeps deps_;
  DiagnoseState state_;
  common::ExclusiveRun run_;  // last: it ends before what the run uses
};

}  // namespace zelto::control
