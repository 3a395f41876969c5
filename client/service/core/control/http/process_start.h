// When this process started, taken while the program's static state is set up, before main runs.
#pragma once

#include <chrono>

namespace zelto::control {

std::chrono::system_clock::time_point ProcessStartTime();

// Time since the start, on the monotonic clock (clock changes do not move it).
std::chrono::nanoseconds ProcessUptime();

}  // namespace zelto::control
