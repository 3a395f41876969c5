/*
 * Runs one speed test at a time on the blocking pool and turns its outcome into the state the
 * interface polls. Start claims the running state before posting the run, so a second call is
 * refused without touching that state. Run feeds progress into the state and ends by storing
 * either the error message or a completed result, with its durations in whole milliseconds.
 */
#include "client/service/core/speedtest/runner.h"

#include "client/service/core/speedtest/speedtest.h"
#include "client/service/log/log.h"

namespace zelto::speedtest {
namespace {

// Truncates toward zero: 12.9 ms gives 12.
int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

SpeedtestRunner::SpeedtestRunner(common::BlockingPool& pool) : pool_(pool), run_(pool) {}

SpeedtestRunner::~SpeedtestRunner() {
  Stop();
}

bool SpeedtestRunner::Start(bool forceDirect, std::string serverID) {
  if (!state_.TrySetRunning(forceDirect)) return false;
  // The server id is moved into the task; the stop token comes from the exclusive run, which Stop
  // requests.
  const bool started = run_.Start([this, forceDirect, serverID = std::move(serverID)](std::stop_token stop) {
    Run(forceDirect, serverID, std::move(stop));
  });
  // The state is already marked running, so a refused post must leave an error there, not a test
  // that never ends.
  if (!started) state_.SetError("service is stopping");
  return started;
}

nlohmann::ordered_json SpeedtestRunner::GetState() const {
  return state_.GetState();
}

void SpeedtestRunner::Stop() {
  run_.Stop();
}

void SpeedtestRunner::Run(bool forceDirect, const std::string& serverID, std::stop_token stop) {
  log::Info("[control] Starting speedtest (forceDirect=%v, serverID=%s)", forceDirect, serverID);
  const Result result = TestWithServerID(
      pool_, forceDirect, serverID,
      [this](const std::string& stage, const std::string& message, int percentage, double speed) {
        state_.UpdateProgress(stage, message, percentage, speed);
      },
      DefaultClientSettings(), std::move(stop));
  if (result.Error) {
    log::Error("[control] Speedtest failed: %v", *result.Error);
    state_.SetError(result.Error->Message());
    return;
  }
  log::Info("[control] Speedtest complete: download=%.2f Mbps, upload=%.2f Mbps, latency=%v",
            result.DownloadSpeed, result.UploadSpeed, result.Latency);
  SpeedtestResult completed;
  completed.Success = result.Success;
  completed.ServerName = result.ServerName;
  completed.ServerID = result.ServerID;
  completed.LatencyMs = WholeMillis(result.Latency);
  completed.JitterMs = WholeMillis(result.Jitter);
  completed.DownloadMbps = result.DownloadSpeed;
  completed.UploadMbps = result.UploadSpeed;
  completed.PacketLoss = result.PacketLoss;
  completed.DurationMs = WholeMillis(result.TestDuration);
  state_.SetCompleted(completed);
}

}  // namespace zelto::speedtest
