// The owner of the VPN connection: turns start, stop and reconnect into calls on the network provider and on
// tunnel proxies, keeps the state the user interface polls, pauses the traffic path while the state is
// "error" and runs the error retry, swaps in a new proxy when the tunnel asks for another server, and follows
// changes of the primary network interface.
//
// Locks: operationMu_ (Start and Stop wait for it, Reconnect and the tunnel switch only try it) before
// stateMu_ (the fields, held only to read or write them). The side effects of a state change (Pause, Resume,
// the retry) are applied under effects_mu_, which re-reads the state, so changes racing on other threads can
// never leave the routes removed while the state is not "error" or present while it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/control/vpn/delayed_close.h"
#include "client/service/core/control/vpn/error_retry.h"
#include "client/service/core/control/vpn/vpn_clock.h"
#include "client/service/core/control/vpn/vpn_ports.h"
#include "client/service/core/control/vpn/vpn_state_file.h"
#include "client/service/core/control/vpn/vpn_status.h"

namespace zelto::control {

struct VPNManagerDeps {
  std::shared_ptr<NetworkProvider> provider;
  std::shared_ptr<ProxyFactory> proxies;
  std::shared_ptr<NetworkWatcher> watcher;
  DialerBinder bind_dialer;
  std::shared_ptr<Clock> clock;
  common::BlockingPool* blocking = nullptr;  // runs the delayed closes of replaced proxies
  StateSaver* state_file = nullptr;          // the process-wide one when null
  ErrorRetryTimings retry;
  std::chrono::nanoseconds old_proxy_close_delay = std::chrono::seconds(2);
};

class VPNManager : private ErrorRetryOwner {
 public:
  explicit VPNManager(VPNManagerDeps deps);
  virtual ~VPNManager();
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  // Registers the network-change callback with the watcher (once, after creation). The watcher may outlive
  // the manager: the destructor cuts the callback off, waiting for a call in progress.
  void WatchNetworkChanges();

  // Any state but "disconnected" ("error" included).
  bool IsRunning();
  ControlStatus GetStatus();
  // The current proxy's tunnel URL without its user part; empty without a proxy.
  std::string GetTunnelURL();
  // The current tunnel's paths; none without a tunnel session. From a plain thread only.
  std::optional<j6::MultipathStats> GetMultipathStats();

  common::Status Start();
  common::Status Stop();
  // Rebuilds the tunnel for the active tunnel as configured now; skipped (with success) while another
  // operation runs or when the VPN does not run.
  common::Status Reconnect() override;

  // The only way the state changes apart from Start and Stop. With `reporter` (a proxy's generation) the
  // update is dropped unless that proxy is the current one or the one being handed to the traffic path.
  void updateState(ServiceState state, std::optional<ControlError> error,
                   std::optional<std::uint64_t> reporter = std::nullopt);

  // The network-change callback.
  void onNetworkChange(const PrimaryInterface& primary);
  // A dial through the proxy of generation `reporter` failed.
  void onProxyError(std::uint64_t reporter, const common::Error& error, const std::string& network,
                    const std::string& address);

  const ErrorRetry& errorRetry() const { return retry_; }

 private:
  struct WatchLink;
  struct ProxyHandle {
    std::shared_ptr<Proxy> proxy;
    std::uint64_t generation = 0;
  };

  ServiceState CurrentState(std::optional<ControlError>* last_error) override;
  bool NetworkAvailable() override;

  common::Result<ProxyHandle> createProxy();
  // Hands `next` to the traffic path and makes it current; on refusal closes it and keeps the current one.
  // Answers the previous proxy, or the refusal.
  common::Result<std::shared_ptr<Proxy>> SwapProxy(ProxyHandle next);
  // Makes the routes and the retry match the current state.
  void ApplyEffects();
  void SaveStartState();
  StateSaver& StateFile();

  VPNManagerDeps deps_;

  std::mutex operationMu_;
  mutable std::shared_mutex stateMu_;
  ServiceState state_ = ServiceState::kDisconnected;
  std::optional<ControlError> lastError_;
  std::int64_t startAt_ = 0;
  ProxyHandle currentProxy_;
  ProxyHandle pending_proxy_;  // being handed to the traffic path by a reconnect or a tunnel switch
  std::atomic<std::uint64_t> next_generation_{0};

  std::mutex effects_mu_;
  ServiceState applied_state_ = ServiceState::kDisconnected;  // the state the effects were last applied for
  bool routes_paused_ = false;                                // Pause succeeded and no Resume since

  std::shared_ptr<WatchLink> watch_link_;  // what the watcher's callback reaches the manager through
  DelayedCloser old_proxies_;
  ErrorRetry retry_;  // last: its task calls into the fields above, so it ends first
};

// The service's manager (built by its VPN manager stage); ends the process when there is none.
VPNManager& GetVPNManager();

}  // namespace zelto::control
