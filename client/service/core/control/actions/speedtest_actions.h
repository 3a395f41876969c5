// The speed-test actions "speedtest" and "get_speedtest_status": a test runs on a thread of its own and the
// interface polls its state.
#pragma once

namespace zelto::control {

void RegisterSpeedtestActions();

}  // namespace zelto::control
