// The tunnel client reports through four process-wide callbacks that do not say which tunnel a report is
// about. The router forwards them to the reports object of the newest proxy that is still open: a replaced
// proxy is closed shortly after its successor takes over, and once every proxy is closed reports go
// nowhere (a late report can then never touch a stopped VPN).
//
//   TunnelReportRouter& router = ProcessTunnelReports();      // registered with the tunnel client
//   auto id = router.Attach(events);                          // when a proxy is made
//   router.Detach(id);                                        // before it is closed
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "client/service/core/control/vpn_ports.h"

namespace zelto::control {

class TunnelReportRouter final : public TunnelEvents {
 public:
  std::uint64_t Attach(std::shared_ptr<TunnelEvents> events);
  void Detach(std::uint64_t id);

  void OnAuthError(int status) override;
  void OnConnectionError(j6::ErrorCategory category, const common::Error& error, const std::string& address,
                         int retries) override;
  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                        int total_tries) override;
  void OnMultipathStateChange(j6::MultipathState old_state, j6::MultipathState new_state) override;

 private:
  std::shared_ptr<TunnelEvents> newest();

  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TunnelEvents>>> attached_;  // oldest first
};

// Points the tunnel client's four callbacks at `target`, replacing whatever they were; `target` is kept
// as long as they are.
void ForwardTunnelClientReports(std::shared_ptr<TunnelEvents> target);

// The process's router, forwarded to from the tunnel client's callbacks since its first use.
TunnelReportRouter& ProcessTunnelReports();

}  // namespace zelto::control
