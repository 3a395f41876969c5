/*
 * Turns the run record into the JSON the status polls read. Each setter hands its data to the run
 * as an immutable shared object. GetState builds an object from what the run holds, leaving out
 * zero timestamps and any progress or result not yet set.
 */
#include "client/service/core/speedtest/state.h"

#include <memory>

namespace zelto::speedtest {

nlohmann::ordered_json ToJSON(const SpeedtestProgress& progress) {
  return {{"stage", progress.Stage},
          {"message", progress.Message},
          {"percentage", progress.Percentage},
          {"current_speed", progress.CurrentSpeed}};
}

// Because zero fields are left out, a measured value of exactly 0, such as 0 Mbps upload, is
// absent from the reply rather than reported as 0. Only "success" is always present.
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

// The keys are inserted in alphabetical order, and ordered_json keeps insertion order. Reordering
// these lines changes the key order clients see, which the test checks.
nlohmann::ordered_json SpeedtestState::GetState() const {
  const auto run = run_.Get();
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  if (run.completed_at > 0) state["completed_at"] = run.completed_at;
  state["forced_direct"] = run.request.forced_direct;
  if (run.progress) state["progress"] = ToJSON(*run.progress);
  if (run.result) state["result"] = ToJSON(*run.result);
  if (run.started_at > 0) state["started_at"] = run.started_at;
  state["status"] = run.status;
  return state;
}

bool SpeedtestState::IsRunning() const {
  return run_.IsRunning();
}

bool SpeedtestState::TrySetRunning(bool forceDirect) {
  return run_.TryStart(Request{forceDirect});
}

void SpeedtestState::SetRunning(bool forceDirect) {
  run_.Start(Request{forceDirect});
}

void SpeedtestState::UpdateProgress(const std::string& stage, const std::string& message, int percentage,
                                    double speed) {
  run_.SetProgress(
      std::make_shared<const SpeedtestProgress>(SpeedtestProgress{stage, message, percentage, speed}));
}

void SpeedtestState::SetCompleted(const SpeedtestResult& result) {
  run_.Finish("completed", std::make_shared<const SpeedtestResult>(result));
}

// A failed run's result holds only the message, with Success false, so its JSON is
// {"success":false,"error":...}.
void SpeedtestState::SetError(const std::string& message) {
  SpeedtestResult failed;
  failed.Error = message;
  run_.Finish("error", std::make_shared<const SpeedtestResult>(std::move(failed)));
}

}  // namespace zelto::speedtest
