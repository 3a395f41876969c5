/*
 * Registers the speedtest and get_speedtest_status actions over the runner found through
 * common::Owned. Start parses its options and asks the runner to begin; status returns the
 * runner's state as is. Both answer 500 while no runner is installed.
 */
#include "client/service/core/control/actions/speedtest_actions.h"

#include "client/service/common/owned.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/speedtest/runner.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// Field maps the JSON keys force_direct and server_id; either may be absent and keeps its default.
struct SpeedtestParams {
  bool ForceDirect = false;
  std::string ServerID;
  static constexpr auto Fields() {
    return std::tuple{Field("force_direct", &SpeedtestParams::ForceDirect),
                      Field("server_id", &SpeedtestParams::ServerID)};
  }
};

SResponse handleSpeedtest(const SRequestParams& request) {
  auto [params, error] = ParseParams<SpeedtestParams>(request);
  if (error) {
    log::Error("[control] Speedtest parse failed: %v", *error);
    return ErrorResponse(400, "Invalid parameters");
  }
  speedtest::SpeedtestRunner* current = common::Owned<speedtest::SpeedtestRunner>::Find();
  if (current == nullptr) return ErrorResponse(500, "Speedtest unavailable");
  // Start refuses while a test is running, so concurrent requests produce one start and one
  // refusal.
  if (!current->Start(params.ForceDirect, params.ServerID))
    return ErrorResponse(400, "Speedtest already running");
  return SuccessResponse("Speedtest started",
                         nlohmann::ordered_json{{"forced_direct", params.ForceDirect}, {"started", true}});
}

SResponse handleGetSpeedtestStatus(const SRequestParams&) {
  speedtest::SpeedtestRunner* current = common::Owned<speedtest::SpeedtestRunner>::Find();
  if (current == nullptr) return ErrorResponse(500, "Speedtest unavailable");
  // Whatever state the runner holds, running or ended, is returned unchanged for the interface to
  // poll.
  return SuccessResponse("Speedtest status", current->GetState());
}

}  // namespace

void RegisterSpeedtestActions() {
  RegisterAction("speedtest", handleSpeedtest);
  RegisterAction("get_speedtest_status", handleGetSpeedtestStatus);
}

}  // namespace zelto::control
