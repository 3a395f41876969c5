// The shell's only direct call to the service: POST http://127.0.0.1:1777/action/<name> with body {}, made
// before the program exits so the VPN does not outlive its user interface; sent only to a listener of the
// service's account.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/shell/host/service_listener.h"

namespace zelto::desktop {

struct ServiceResponse {
  std::int32_t code = 0;
  std::string message;
  nlohmann::json data;  // never used by the shell
};

// Reads the service's answer envelope strictly: one object, only white space after it, `code` an integer in
// the signed 32-bit range, `message` a string, no key twice; other keys are skipped. Error text on failure.
std::variant<ServiceResponse, std::string> parse_service_response(std::string_view body);

inline constexpr std::string_view kServiceBaseAddress = "http://127.0.0.1:1777";

// Returns the answer or one of the failure texts "Failed to create HTTP client: ...", "Failed to call action
// <name>: ...", "Action <name> failed with status: ...", "Failed to parse response: ...".
std::variant<ServiceResponse, std::string> call_service_action(std::string_view action,
                                                               ServiceListenerCheck& listener,
                                                               std::string_view base = kServiceBaseAddress);

// Asks the service to stop the VPN and logs the outcome; never fails. Blocks for at most 5 s.
void stop_vpn_before_exit(ServiceListenerCheck& listener);

}  // namespace zelto::desktop
