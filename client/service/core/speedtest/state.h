// The state of the latest speed test, written by the test's run and read by the interface's polls.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/service/common/background_run.h"

namespace zelto::speedtest {

struct SpeedtestProgress {
  std::string Stage;
  std::string Message;
  int Percentage = 0;
  double CurrentSpeed = 0;
};

// Every key but "success" is left out when zero or empty.
struct SpeedtestResult {
  bool Success = false;
  std::string ServerName;
  std::string ServerID;
  int64_t LatencyMs = 0;
  int64_t JitterMs = 0;
  double DownloadMbps = 0;
  double UploadMbps = 0;
  double PacketLoss = 0;
  int64_t DurationMs = 0;
  std::string Error;
};

nlohmann::ordered_json ToJSON(const SpeedtestProgress& progress);
nlohmann::ordered_json ToJSON(const SpeedtestResult& result);

class SpeedtestState {
 public:
  // {"completed_at", "forced_direct", "progress", "result", "started_at", "status"}, the optional ones only
  // when set.
  nlohmann::ordered_json GetState() const;
  bool IsRunning() const;
  // Marks a test running unless one already runs; false then, and nothing changes. One step under the lock,
  // so of two requests arriving together only one starts a test.
  bool TrySetRunning(bool forceDirect);
  void SetRunning(bool forceDirect);
  void UpdateProgress(const std::string& stage, const std::string& message, int percentage, double speed);
  void SetCompleted(const SpeedtestResult& result);
  void SetError(const std::string& message);

 private:
  // The request of a run: whether it bypasses the tunnel.
  struct Request {
    bool forced_direct = false;
  };
  using Run = common::BackgroundRun<Request, SpeedtestProgress, SpeedtestResult>;
  // A new test shows the last one's result until its own.
  Run run_{Run::LastResult::kKept};
};

}  // namespace zelto::speedtest
