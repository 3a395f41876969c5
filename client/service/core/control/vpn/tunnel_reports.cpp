/*
 * Turns a tunnel's reports into calls to VPNManager::updateState. Each call is tagged with the
 * generation the reports object was made with, so the manager can drop reports from a proxy that
 * is no longer current. Auth statuses and multipath states are mapped to a state, an error code
 * and a message. Connection and address failures move the manager to the error state with the
 * tunnel's own message.
 */
#include "client/service/core/control/vpn/tunnel_reports.h"

#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

ControlError AuthError(int status) {
  // The status is read as a VPNErrorCode. A value other than the two known ones keeps its own
  // number as the code, so 403 yields code 403 with the generic message.
  switch (static_cast<VPNErrorCode>(status)) {
    case VPNErrorCode::kTokenRejected:
      log::Warn("[control] J6 auth error 401: Token invalid");
      return {VPNErrorCode::kTokenRejected, "Authentication failed, please login again"};
    case VPNErrorCode::kMembershipExpired:
      log::Warn("[control] J6 auth error 402: Membership expired");
      return {VPNErrorCode::kMembershipExpired, "Membership expired, please renew"};
    default:
      log::Warn("[control] J6 auth error %d", status);
      return {status, "Authentication error"};
  }
}

// The multipath state as the tunnel's connection status ("connected", "reconnecting", "disconnected") and
// the service state it leads to.
struct MultipathOutcome {
  const char* conn_status;
  ServiceState state;
  std::optional<ControlError> error;
};

MultipathOutcome Translate(j6::MultipathState state) {
  switch (state) {
    case j6::MultipathState::kNormal:
      return {"connected", ServiceState::kConnected, std::nullopt};
    case j6::MultipathState::kRecovering:
      return {"reconnecting", ServiceState::kReconnecting, std::nullopt};
    // Every state other than normal and recovering counts as a lost connection and sets the error
    // state.
    default:
      return {"disconnected", ServiceState::kError,
              ControlError{VPNErrorCode::kConnectionLost, "Connection lost"}};
  }
}

class TunnelReports final : public TunnelEvents {
 public:
  TunnelReports(VPNManager& manager, std::uint64_t generation) : manager_(manager), generation_(generation) {}

  void OnAuthError(int status) override { update(ServiceState::kError, AuthError(status)); }

  void OnConnectionError(j6::ErrorCategory category, const common::Error& error, const std::string& address,
                         int retries) override {
    // The state is updated before logging, using the tunnel error's own message.
    update(ServiceState::kError, ControlError{VPNErrorCode::kConnectionLost, error.Message()});
    log::Warn("[control] Connection error: category=%s, address=%s, retries=%d, error=%v",
              j6::ToString(category), address, retries, error);
  }

  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                        int total_tries) override {
    // With no last error the generic message is used; otherwise the last failure's own message is
    // shown.
    const std::string message = last_error != nullptr ? last_error->Message() : "All addresses failed";
    update(ServiceState::kError, ControlError{VPNErrorCode::kAllAddressesFailed, message});
    log::Warn("[control] All addresses failed: addrs=%d, totalTries=%d, lastError=%v", addresses.size(),
              total_tries, last_error);
  }

  void OnMultipathStateChange(j6::MultipathState old_state, j6::MultipathState new_state) override {
    // Health changes are ignored while the manager is disconnected. The other reports above have
    // no such check and rely on the generation test in updateState.
    if (!manager_.IsRunning()) return;
    MultipathOutcome outcome = Translate(new_state);
    log::Debug("[control] Multipath state change: %v -> %v (VirtualConnStatus=%v, ServiceState=%v)",
               j6::ToString(old_state), j6::ToString(new_state), outcome.conn_status,
               ToString(outcome.state));
    update(outcome.state, std::move(outcome.error));
  }

 private:
  void update(ServiceState state, std::optional<ControlError> error) {
    // With the generation attached, updateState accepts this report only while its proxy is
    // current or being swapped in.
    manager_.updateState(state, std::move(error), generation_);
  }

  VPNManager& manager_;
  const std::uint64_t generation_;
};

}  // namespace

std::shared_ptr<TunnelEvents> MakeTunnelReports(VPNManager& manager, std::uint64_t generation) {
  return std::make_shared<TunnelReports>(manager, generation);
}

}  // namespace zelto::control
