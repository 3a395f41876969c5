// The service's speed test: one test at a time on a blocking pool (its transfers on that pool too), its
// state polled by the interface.
//
//   SpeedtestRunner runner(blocking);
//   if (!runner.Start(/*forceDirect=*/false, "")) ...   // a test runs already
//   nlohmann::ordered_json state = runner.GetState();
//   runner.Stop();   // ends a test in progress at once and waits for it
#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "client/service/common/thread_pools.h"
#include "client/service/core/speedtest/state.h"

namespace zelto::speedtest {

class SpeedtestRunner {
 public:
  explicit SpeedtestRunner(common::BlockingPool& pool);
  ~SpeedtestRunner();  // Stop
  SpeedtestRunner(const SpeedtestRunner&) = delete;
  SpeedtestRunner& operator=(const SpeedtestRunner&) = delete;

  // Starts a test unless one runs; false then, and nothing changes. Of two calls at once only one starts.
  bool Start(bool forceDirect, std::string serverID);
  // See SpeedtestState::GetState.
  nlohmann::ordered_json GetState() const;
  // Ends a test in progress (its requests end at once, the test reports an error) and waits for it; later
  // starts are refused.
  void Stop();

 private:
  void Run(bool forceDirect, const std::string& serverID, std::stop_token stop);

  common::BlockingPool& pool_;
  SpeedtestState state_;
  common::ExclusiveRun run_;  // last: it ends before what the run uses
};

}  // namespace zelto::speedtest
