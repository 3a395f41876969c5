/*
 * Registers two control actions: one checks a route-diagnosis request and hands it to the
 * service's runner, the other answers that runner's state to polls. The request is parsed into
 * DiagnoseRoutesParams. Each host is checked, and the node count, hop count and probe timeout are
 * held to bounds before DiagnoseRunner::Start is called; a refused start means a diagnosis is
 * already running. Both handlers look the runner up through common::Owned on every call, so they
 * answer 500 while none is installed.
 */
#include "client/service/core/control/actions/route_diagnosis_actions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "client/service/common/owned.h"
#include "client/service/core/control/actions/route_diagnosis.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// Bounds that keep one run short: a hop count the TTL option accepts, probes that neither spin nor hang.
constexpr int kDefaultMaxHops = 20;
// A max_hops of 1000 is cut to 64; zero or a negative value takes the default 20.
constexpr int kMaxHopsLimit = 64;
constexpr int kDefaultTimeoutMs = 2000;
// A timeout_ms of 1 becomes 100 and 60000 becomes 10000; zero or below takes 2000.
constexpr int kMinTimeoutMs = 100;
constexpr int kMaxTimeoutMs = 10000;
// The refusal text for too many nodes spells out this number, so the two change together.
constexpr size_t kMaxNodes = 50;

struct NodeParams {
  std::string ID;
  std::string Name;
  std::string Host;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &NodeParams::ID), Field("name", &NodeParams::Name),
                      Field("host", &NodeParams::Host)};
  }
};

struct DiagnoseRoutesParams {
  std::vector<NodeParams> Nodes;
  int64_t MaxHops = 0;
  int64_t TimeoutMs = 0;
  // Left unset, the carrier is looked up.
  std::optional<bool> DetectCarrier;
  static constexpr auto Fields() {
    return std::tuple{Field("nodes", &DiagnoseRoutesParams::Nodes),
                      Field("max_hops", &DiagnoseRoutesParams::MaxHops),
                      Field("timeout_ms", &DiagnoseRoutesParams::TimeoutMs),
                      Field("detect_carrier", &DiagnoseRoutesParams::DetectCarrier)};
  }
};

// An IP literal or a DNS name (letters, digits, '-' and '_' in labels of 1 to 63 characters).
bool IsHostNameOrAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  // Literals are tried first, so an IPv6 address such as ::1 passes although ':' is no name
  // character.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
  std::string_view name = host;
  // Only one trailing dot is dropped, so "a.b." passes and "a.b.." fails on an empty last label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  // The loop runs one past the end so the last label is closed as a dot would close it. name[i -
  // 1] is read only when the label is non-empty, so it never reads before the start. "-a", "a-",
  // "a..b" and any 64-character label all fail.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (label == 0 && c == '-') return false;
    ++label;
  }
  return true;
}

SResponse handleDiagnoseRoutes(const SRequestParams& request) {
  auto [params, error] = ParseParams<DiagnoseRoutesParams>(request);
  if (error) {
    log::Error("[control] DiagnoseRoutes parse failed: %v", *error);
    return ErrorResponse(400, "Invalid parameters");
  }
  if (params.Nodes.empty()) return ErrorResponse(400, "At least one node is required");
  if (params.Nodes.size() > kMaxNodes) return ErrorResponse(400, "At most 50 nodes are allowed");
  std::vector<DiagnoseNodeInput> nodes;
  for (const auto& node : params.Nodes) {
    // One bad host refuses the whole request before any run starts; "a b; rm -rf /" fails on its
    // space.
    if (!IsHostNameOrAddress(node.Host)) return ErrorResponse(400, "Invalid node host");
    nodes.push_back({node.ID, node.Name, node.Host});
  }
  const int max_hops = params.MaxHops > 0 ? static_cast<int>(std::min<int64_t>(params.MaxHops, kMaxHopsLimit))
                                          : kDefaultMaxHops;
  const int timeout_ms =
      params.TimeoutMs > 0
          ? static_cast<int>(std::clamp<int64_t>(params.TimeoutMs, kMinTimeoutMs, kMaxTimeoutMs))
          : kDefaultTimeoutMs;
  DiagnoseRunner* current = common::Owned<DiagnoseRunner>::Find();
  if (current == nullptr) return ErrorResponse(500, "Diagnosis unavailable");
  // Counted here because the nodes are moved into Start.
  const int total = static_cast<int>(nodes.size());
  if (!current->Start(std::move(nodes), max_hops, timeout_ms, params.DetectCarrier.value_or(true))) {
    return ErrorResponse(400, "Diagnosis already running");
  }
  return SuccessResponse("Diagnosis started",
                         nlohmann::ordered_json{{"started", true}, {"total_nodes", total}});
}

SResponse handleGetDiagnoseStatus(const SRequestParams&) {
  DiagnoseRunner* current = common::Owned<DiagnoseRunner>::Find();
  if (current == nullptr) return ErrorResponse(500, "Diagnosis unavailable");
  return SuccessResponse("Diagnosis status", current->GetState());
}

}  // namespace

void RegisterRouteDiagnosisActions() {
  RegisterAction("diagnose_routes", handleDiagnoseRoutes);
  RegisterAction("get_diagnose_status", handleGetDiagnoseStatus);
}

}  // namespace zelto::control
