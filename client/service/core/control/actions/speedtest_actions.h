// The speed-test actions "speedtest" and "get_speedtest_status": a test runs in the background and the
// interface polls its state.
#pragma once

namespace zelto::control {

// The actions use the runner the service owns (common::Owned<speedtest::SpeedtestRunner>); while there is
// none they answer that the speed test is unavailable.
void RegisterSpeedtestActions();

}  // namespace zelto::control
