/*
 * Fans the tunnel client's process-wide callbacks out to one reports object at a time. Attach
 * appends an object under a fresh id and Detach removes it. Each report goes to the last object
 * still attached, or nowhere when none is. ProcessTunnelReports makes the single router on first
 * use and points the four callbacks at it through ForwardTunnelClientReports. Every read or change
 * of the list happens under mu_.
 */
#include "client/service/core/control/tunnel_report_router.h"

#include <algorithm>

#include "client/service/core/j6/tunnel_callbacks.h"

namespace zelto::control {

std::uint64_t TunnelReportRouter::Attach(std::shared_ptr<TunnelEvents> events) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are never reused, so detaching a stale id, or the same id twice,
  // removes nothing else.
  const std::uint64_t id = ++next_id_;
  attached_.emplace_back(id, std::move(events));
  return id;
}

void TunnelReportRouter::Detach(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(attached_, [id](const auto& entry) { return entry.first == id; });
}

std::shared_ptr<TunnelEvents> TunnelReportRouter::newest() {
  std::lock_guard lock(mu_);
  // Only the pointer is copied under the lock; the report is made after the lock is released. So a
  // handler that attaches or detaches does not block on mu_, and an object detached in between may
  // still get that one report.
  return attached_.empty() ? nullptr : attached_.back().second;
}

void TunnelReportRouter::OnAuthError(int status) {
  if (auto events = newest()) events->OnAuthError(status);
}

void TunnelReportRouter::OnConnectionError(j6::ErrorCategory category, const common::Error& error,
                                           const std::string& address, int retries) {
  if (auto events = newest()) events->OnConnectionError(category, error, address, retries);
}

void TunnelReportRouter::OnAllAddrsFailed(const std::vector<std::string>& addresses,
                                          const common::Error* last_error, int total_tries) {
  if (auto events = newest()) events->OnAllAddrsFailed(addresses, last_error, total_tries);
}

void TunnelReportRouter::OnMultipathStateChange(j6::MultipathState old_state, j6::MultipathState new_state) {
  if (auto events = newest()) events->OnMultipathStateChange(old_state, new_state);
}

void ForwardTunnelClientReports(std::shared_ptr<TunnelEvents> target) {
  j6::SetAuthErrorCallback([target](int status) { target->OnAuthError(status); });
  j6::SetConnectionErrorCallback(
      [target](j6::ErrorCategory category, const common::Error& error, const std::string& address,
               int retries) { target->OnConnectionError(category, error, address, retries); });
  j6::SetAllAddrsFailedCallback(
      [target](const std::vector<std::string>& addresses, const common::Error& last_error, int total_tries) {
        // The client hands over a reference and the router takes a pointer, so on this path the
        // pointer is never null.
        target->OnAllAddrsFailed(addresses, &last_error, total_tries);
      });
  j6::SetMultipathStateChangeCallback([target](j6::MultipathState old_state, j6::MultipathState new_state) {
    target->OnMultipathStateChange(old_state, new_state);
  });
}

TunnelReportRouter& ProcessTunnelReports() {
  // Never destroyed: the tunnel client's callback threads may still report while the process ends.
  static TunnelReportRouter* const router = [] {
    auto* made = new TunnelReportRouter();
    // The empty deleter keeps the callbacks' copies from ever deleting the router.
    ForwardTunnelClientReports(std::shared_ptr<TunnelEvents>(made, [](TunnelEvents*) {}));
    return made;
  }();
  return *router;
}

}  // namespace zelto::control
