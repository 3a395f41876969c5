#include "client/service/core/speedtest/settings.h"

#include <charconv>

#include "client/service/common/endpoint_settings.h"

namespace zelto::speedtest {
namespace {

std::chrono::milliseconds MillisSetting(std::string_view name, std::chrono::milliseconds fallback) {
  const std::string text = common::EndpointSetting(name, "");
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return std::chrono::milliseconds(value);
}

}  // namespace

ClientSettings DefaultClientSettings() {
  ClientSettings settings;
  settings.base_url = common::EndpointSetting("SPEEDTEST_BASE", ZELTO_SPEEDTEST_BASE);
  settings.phase_duration = MillisSetting("SPEEDTEST_PHASE_MS", settings.phase_duration);
  settings.test_limit = MillisSetting("SPEEDTEST_LIMIT_MS", settings.test_limit);
  return settings;
}

}  // namespace zelto::speedtest
