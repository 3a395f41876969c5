#include "client/service/core/speedtest/state.h"

#include <chrono>
#include <mutex>

namespace zelto::speedtest {
namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

nlohmann::ordered_json ToJSON(const SpeedtestProgress& progress) {
  return {{"stage", progress.Stage},
          {"message", progress.Message},
          {"percentage", progress.Percentage},
          {"current_speed", progress.CurrentSpeed}};
}

nlohmann::ordered_json ToJSON(const SpeedtestResult& result) {
  nlohmann::ordered_json out{{"success", result.Success}};
  if (!result.ServerName.empty()) out["server_name"] = result.ServerName;
  if (!result.ServerID.empty()) out["server_id"] = result.ServerID;
  if (result.LatencyMs != 0) out["latency_ms"] = result.LatencyMs;
  if (result.JitterMs != 0) out["jitter_ms"] = result.JitterMs;
  if (result.DownloadMbps != 0) out["download_mbps"] = result.DownloadMbps;
  if (result.UploadMbps != 0) out["upload_mbps"] = result.UploadMbps;
  if (result.PacketLoss != 0) out["packet_loss"] = result.PacketLoss;
  if (result.DurationMs != 0) out["duration_ms"] = result.DurationMs;
  if (!result.Error.empty()) out["error"] = result.Error;
  return out;
}

nlohmann::ordered_json SpeedtestState::GetState() const {
  std::shared_lock lock(mu_);
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  if (completed_at_ > 0) state["completed_at"] = completed_at_;
  state["forced_direct"] = forced_direct_;
  if (progress_) state["progress"] = ToJSON(*progress_);
  if (result_) state["result"] = ToJSON(*result_);
  if (started_at_ > 0) state["started_at"] = started_at_;
  state["status"] = status_;
  return state;
}

bool SpeedtestState::IsRunning() const {
  std::shared_lock lock(mu_);
  return status_ == "running";
}

bool SpeedtestState::TrySetRunning(bool forceDirect) {
  std::unique_lock lock(mu_);
  if (status_ == "running") return false;
  SetRunningLocked(forceDirect);
  return true;
}

void SpeedtestState::SetRunning(bool forceDirect) {
  std::unique_lock lock(mu_);
  SetRunningLocked(forceDirect);
}

void SpeedtestState::SetRunningLocked(bool forceDirect) {
  status_ = "running";
  forced_direct_ = forceDirect;
  progress_.reset();
  started_at_ = UnixNow();
  completed_at_ = 0;
}

void SpeedtestState::UpdateProgress(const std::string& stage, const std::string& message, int percentage,
                                    double speed) {
  std::unique_lock lock(mu_);
  progress_ = SpeedtestProgress{stage, message, percentage, speed};
}

void SpeedtestState::SetCompleted(const SpeedtestResult& result) {
  std::unique_lock lock(mu_);
  status_ = "completed";
  result_ = result;
  completed_at_ = UnixNow();
}

void SpeedtestState::SetError(const std::string& message) {
  std::unique_lock lock(mu_);
  status_ = "error";
  SpeedtestResult failed;
  failed.Error = message;
  result_ = failed;
  completed_at_ = UnixNow();
}

}  // namespace zelto::speedtest
