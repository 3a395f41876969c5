// The VPN state file as found on disk at start-up: decoded, written back and decoded again to the same state.
// (The text holds four year digits, so times beyond them are not checked.) Times are written in a zone whose
// early offsets have seconds (Kolkata's local mean time, +5:53:28), the hardest case for the round trip.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "client/service/core/control/vpn/vpn_state_file.h"

namespace {

// Times whose local form has four year digits in any time zone; the text format has no room for others.
bool WritableTime(const std::optional<zelto::control::SaveTime>& time) {
  using namespace std::chrono;
  constexpr auto kFirst = sys_days(year(1) / January / 2).time_since_epoch().count() * 86400;
  constexpr auto kLast = sys_days(year(9999) / December / 30).time_since_epoch().count() * 86400;
  return !time || (time->Seconds >= kFirst && time->Seconds <= kLast);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::control;
  static const bool zone_set = [] {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    return true;
  }();
  (void)zone_set;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto time = ParseSaveTime(text)) (void)FormatSaveTime(*time);
  auto state = DecodeState(text);
  if (!state || !WritableTime(state->LastSaveTime)) return 0;
  auto again = DecodeState(EncodeState(*state));
  if (!again || !(*again == *state)) __builtin_trap();
  return 0;
}
