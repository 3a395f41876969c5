#include "client/service/core/j6/tunnel_events.h"

#include "client/service/log/log.h"

namespace zelto::j6 {

void TunnelReporter::triggerAuthErrorCallback(int status) const {
  if (!events_) {
    log::Warn("[j6] Auth error callback not set, status %d ignored", status);
    return;
  }
  log::Debug("[j6] Triggering auth error callback for status %d", status);
  events_->OnAuthError(status);
}

void TunnelReporter::triggerConnectionErrorCallback(const ConnectionError& record) const {
  if (!events_) return;
  log::Debug("[j6] Triggering connection error callback: category=%s, address=%s, retries=%d",
             ToString(record.Category), record.Address, record.Retries);
  events_->OnConnectionError(record.Category, record.Err, record.Address, record.Retries);
}

void TunnelReporter::triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs,
                                                   const common::Error& last_error, int total_tries) const {
  if (!events_) return;
  log::Debug("[j6] Triggering all addrs failed callback: addrs=%d, totalTries=%d", addrs.size(), total_tries);
  events_->OnAllAddrsFailed(addrs, &last_error, total_tries);
}

void TunnelReporter::triggerMultipathStateChangeCallback(MultipathState old_state,
                                                         MultipathState new_state) const {
  if (!events_) return;
  log::Debug("[j6] Triggering multipath state change callback: %v -> %v", ToString(old_state),
             ToString(new_state));
  events_->OnMultipathStateChange(old_state, new_state);
}

}  // namespace zelto::j6
