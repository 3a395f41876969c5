/*
 * Takes one wall-clock and one monotonic reading during static initialisation. The start time is
 * answered from the wall reading and the uptime from the monotonic one.
 */
#include "client/service/core/control/http/process_start.h"

namespace zelto::control {

namespace {

struct StartInstant {
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::now();
};

// Static initialisation: both readings are taken before main.
const StartInstant kProcessStart;

}  // namespace

std::chrono::system_clock::time_point ProcessStartTime() {
  return kProcessStart.wall;
}

std::chrono::nanoseconds ProcessUptime() {
  // Both readings come from the steady clock, so the uptime never goes negative and a change of
  // the system clock does not move it.
  return std::chrono::steady_clock::now() - kProcessStart.monotonic;
}

}  // namespace zelto::control
