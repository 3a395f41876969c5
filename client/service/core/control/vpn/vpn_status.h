// The VPN's connection state as the user interface polls it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace zelto::control {

enum class ServiceState { kDisconnected, kConnecting, kConnected, kReconnecting, kDisconnecting, kError };

// "disconnected", "connecting", "connected", "reconnecting", "disconnecting", "error". Log formats take this
// text: an enum passed to them prints as a number.
const char* ToString(ServiceState state);

// The codes of the errors the status shows; the numbers are what the interface reads.
enum class VPNErrorCode : std::int64_t {
  kTokenRejected = 401,       // "Authentication failed, please login again"
  kMembershipExpired = 402,   // "Membership expired, please renew"
  kAuthForbidden = 403,       // counts as an authentication refusal too
  kStartFailed = 511,         // proxy creation or traffic-path start failed
  kReconnectFailed = 512,     // proxy creation failed or the traffic path refused the new proxy
  kConnectionLost = 570,      // a connection error, or the multipath connection degraded
  kAllAddressesFailed = 571,  // every tunnel server address failed
};

// The error the status shows. `Code` is one of VPNErrorCode, or another status the tunnel refused the
// credential with.
struct ControlError {
  ControlError() = default;
  ControlError(std::int64_t code, std::string message) : Code(code), Message(std::move(message)) {}
  ControlError(VPNErrorCode code, std::string message)
      : ControlError(static_cast<std::int64_t>(code), std::move(message)) {}

  std::int64_t Code = 0;
  std::string Message;
  bool operator==(const ControlError&) const = default;
};

// "{570 Connection lost}" as %v prints it.
std::string ToGoString(const ControlError& error);

// 401, 402 and 403: the tunnel refused the credential.
bool IsAuthErrorCode(std::int64_t code);
// 570 and 571: the tunnel lost its connection; the error retry runs for these.
bool IsRetryableErrorCode(std::int64_t code);

struct ControlStatus {
  ServiceState State = ServiceState::kDisconnected;
  std::int64_t StartAt = 0;  // Unix seconds
  std::optional<ControlError> Error;
  std::string ServiceVersion;
  bool NetworkAvailable = false;

  bool Running() const { return State != ServiceState::kDisconnected; }
  // Derived from the state and the code alone, not from whether a retry task runs.
  bool Retrying() const {
    return State == ServiceState::kError && Error && IsRetryableErrorCode(Error->Code);
  }
};

// Keys "state", "running", "startAt", "error" (left out when none), "retrying" (left out when false),
// "serviceVersion", "networkAvailable".
void to_json(nlohmann::ordered_json& j, const ControlStatus& status);

}  // namespace zelto::control
