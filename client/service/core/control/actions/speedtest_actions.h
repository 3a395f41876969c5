// The speed-test actions "speedtest" and "get_speedtest_status": a test runs in the background and the
// interface polls its state.
#pragma once

namespace zelto::speedtest {
class SpeedtestRunner;
}  // namespace zelto::speedtest

namespace zelto::control {

void RegisterSpeedtestActions();
// The runner the actions use, set by the service while it runs; without one they answer that the speed test
// is unavailable.
void SetSpeedtestRunner(speedtest::SpeedtestRunner* runner);

}  // namespace zelto::control
