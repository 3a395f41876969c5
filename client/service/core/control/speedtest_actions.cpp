#include "client/service/core/control/speedtest_actions.h"

#include <pthread.h>

#include <thread>

#include "client/service/core/control/params.h"
#include "client/service/core/control/router.h"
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
      forceDirect, serverID, [](const std::string& stage, const std::string& message, int percentage, double speed) {
        State().UpdateProgress(stage, message, percentage, speed);
      });
  if (result.Error) {
    log::Error("[control] Speedtest failed: %v", *result.Error);
    State().SetError(result.Error->Message());
    return;
  }
  log::Info("[control] Speedtest complete: download=%.2f Mbps, upload=%.2f Mbps, latency=%v", result.DownloadSpeed,
            result.UploadSpeed, result.Latency);
  State().SetCompleted({.Success = result.Success,
                        .ServerName = result.ServerName,
                        .ServerID = result.ServerID,
                        .LatencyMs = WholeMillis(result.Latency),
                        .JitterMs = WholeMillis(result.Jitter),
                        .DownloadMbps = result.DownloadSpeed,
                        .UploadMbps = result.UploadSpeed,
                        .PacketLoss = result.PacketLoss,
                        .DurationMs = WholeMillis(result.TestDuration)});
}

// The thread of the latest test; a new test starts only after the last one has ended, so joining it then
// never waits long. The process's end waits for a test in progress (bounded by the test's time limit).
class SpeedtestRunner {
 public:
  void Start(bool forceDirect, std::string serverID) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread([forceDirect, serverID = std::move(serverID)] {
      pthread_setname_np(pthread_self(), "speedtest");
      runSpeedtest(forceDirect, serverID);
    });
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
};

SpeedtestRunner& Runner() {
  static SpeedtestRunner runner;
  return runner;
}

SResponse handleSpeedtest(const SRequestParams& request) {
  auto [params, error] = ParseParams<SpeedtestParams>(request);
  if (error) {
    log::Error("[control] Speedtest parse failed: %v", *error);
    return ErrorResponse(400, "Invalid parameters");
  }
  if (!State().TrySetRunning(params.ForceDirect)) return ErrorResponse(400, "Speedtest already running");
  Runner().Start(params.ForceDirect, params.ServerID);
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
