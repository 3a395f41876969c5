// Public addresses the service contacts (download bases, DNS upstreams, information services) are build
// settings. At start-up an environment variable ZELTO_<NAME> may replace one; the service runs as root, so
// only root can set it. Tests point them at loopback or documentation addresses.
//
//   const std::string base = common::EndpointSetting("RULE_DOWNLOAD_BASE", ZELTO_RULE_DOWNLOAD_BASE);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelto::common {

// The value of ZELTO_<name> when it is set and not empty, else `build_value`.
std::string EndpointSetting(std::string_view name, std::string_view build_value);

// A duration in milliseconds from ZELTO_<name> when it holds a positive whole number, else `fallback`.
std::chrono::milliseconds MillisecondsSetting(std::string_view name, std::chrono::milliseconds fallback);

}  // namespace zelto::common
