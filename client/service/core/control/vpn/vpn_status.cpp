/*
 * Turns the status types into the text and JSON the interface reads, and sorts error codes into
 * the authentication and retry groups.
 */
#include "client/service/core/control/vpn/vpn_status.h"

#include "client/service/common/format.h"

namespace zelto::control {

const char* ToString(ServiceState state) {
  switch (state) {
    case ServiceState::kDisconnected:
      return "disconnected";
    case ServiceState::kConnecting:
      return "connecting";
    case ServiceState::kConnected:
      return "connected";
    case ServiceState::kReconnecting:
      return "reconnecting";
    case ServiceState::kDisconnecting:
      return "disconnecting";
    case ServiceState::kError:
      return "error";
  }
  // Reached only for a value outside the six named states.
  return "unknown";
}

std::string ToGoString(const ControlError& error) {
  return common::Sprintf("{%d %s}", error.Code, error.Message);
}

bool IsAuthErrorCode(std::int64_t code) {
  // The enum's underlying type is int64, so any code converts, and codes that are not named fall
  // to default and give false.
  switch (static_cast<VPNErrorCode>(code)) {
    case VPNErrorCode::kTokenRejected:
    case VPNErrorCode::kMembershipExpired:
    case VPNErrorCode::kAuthForbidden:
      return true;
    default:
      return false;
  }
}

bool IsRetryableErrorCode(std::int64_t code) {
  const auto named = static_cast<VPNErrorCode>(code);
  return named == VPNErrorCode::kConnectionLost || named == VPNErrorCode::kAllAddressesFailed;
}

void to_json(nlohmann::ordered_json& j, const ControlStatus& status) {
  j = nlohmann::ordered_json::object();
  j["state"] = ToString(status.State);
  // running and retrying are computed, not stored: running is true in every state but
  // disconnected, and retrying needs the error state with code 570 or 571.
  j["running"] = status.Running();
  j["startAt"] = status.StartAt;
  if (status.Error) j["error"] = {{"code", status.Error->Code}, {"message", status.Error->Message}};
  if (status.Retrying()) j["retrying"] = true;
  j["serviceVersion"] = status.ServiceVersion;
  j["networkAvailable"] = status.NetworkAvailable;
}

}  // namespace zelto::control
