#include "client/service/core/speedtest/settings.h"

#include "client/service/common/endpoint_settings.h"

namespace zelto::speedtest {

// Starts from the struct's defaults and lets environment settings replace the base, the phase
// duration and the test limit, each passing its default as the fallback.
ClientSettings DefaultClientSettings() {
  ClientSettings settings;
  settings.base_url = common::EndpointSetting("SPEEDTEST_BASE", ZELTO_SPEEDTEST_BASE);
  settings.phase_duration = common::MillisecondsSetting("SPEEDTEST_PHASE_MS", settings.phase_duration);
  settings.test_limit = common::MillisecondsSetting("SPEEDTEST_LIMIT_MS", settings.test_limit);
  return settings;
}

}  // namespace zelto::speedtest
