#include "client/service/core/control/actions/speedtest_actions.h"

#include "client/service/core/control/actions/run_thread.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/speedtest/speedtest.h"
#include "client/service/core/speedtest/state.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

struct SpeedtestParams {
  bool ForceDirect = false;
  std::string ServerID;
  static constexpr auto Fields() {
    return std::tuple{Field("force_direct", &SpeedtestParams::ForceDirect),
                      Field("server_id", &SpeedtestParams::ServerID)};
  }
};

speedtest::SpeedtestState& State() {
  static speedtest::SpeedtestState state;
  return state;
}

int64_t WholeMillis(speedtest::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void runSpeedtest(bool forceDirect, const std::string& serverID) {
  log::Info("[control] Starting speedtest (forceDirect=%v, serverID=%s)", forceDirect, serverID);
  const speedtest::Result result = speedtest::TestWithServerID(
      forceDirect, serverID,
      [](const std::string& stage, const std::string& message, int percentage, double speed) {
        State().UpdateProgress(stage, message, percentage, speed);
      });
  if (result.Error) {
    log::Error("[control] Speedtest failed: %v", *result.Error);
    State().SetError(result.Error->Message());
    return;
  }
  log::Info("[control] Speedtest complete: download=%.2f Mbps, upload=%.2f Mbps, latency=%v",
            result.DownloadSpeed, result.UploadSpeed, result.Latency);
  speedtest::SpeedtestResult completed;
  completed.Success = result.Success;
  completed.ServerName = result.ServerName;
  completed.ServerID = result.ServerID;
  completed.LatencyMs = WholeMillis(result.Latency);
  completed.JitterMs = WholeMillis(result.Jitter);
  completed.DownloadMbps = result.DownloadSpeed;
  completed.UploadMbps = result.UploadSpeed;
  completed.PacketLoss = result.PacketLoss;
  completed.DurationMs = WholeMillis(result.TestDuration);
  State().SetCompleted(completed);
}

RunThread& Runner() {
  static RunThread runner("speedtest");
  return runner;
}

SResponse handleSpeedtest(const SRequestParams& request) {
  auto [params, error] = ParseParams<SpeedtestParams>(request);
  if (error) {
    log::Error("[control] Speedtest parse failed: %v", *error);
    return ErrorResponse(400, "Invalid parameters");
  }
  if (!State().TrySetRunning(params.ForceDirect)) return ErrorResponse(400, "Speedtest already running");
  Runner().Start([forceDirect = params.ForceDirect, serverID = params.ServerID] {
    runSpeedtest(forceDirect, serverID);
  });
  return SuccessResponse("Speedtest started",
                         nlohmann::ordered_json{{"forced_direct", params.ForceDirect}, {"started", true}});
}

SResponse handleGetSpeedtestStatus(const SRequestParams&) {
  return SuccessResponse("Speedtest status", State().GetState());
}

}  // namespace

void RegisterSpeedtestActions() {
  RegisterAction("speedtest", handleSpeedtest);
  RegisterAction("get_speedtest_status", handleGetSpeedtestStatus);
}

}  // namespace zelto::control
