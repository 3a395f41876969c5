/*
 * Runs the VPN's lifecycle. Start creates a proxy for the active tunnel and starts the provider on
 * it, and Stop tears both down. Reconnect, or a switch-service error from the proxy in use, swaps
 * in a fresh proxy while the provider keeps running. Operations are serialised by operationMu_,
 * which Reconnect and tunnel switches only try to take; state, the last error and the current and
 * pending proxies sit under stateMu_. Every state change goes through updateState and then
 * ApplyEffects, which pauses or resumes the routes and starts or stops the error retry. Each proxy
 * carries a generation, and reports or error callbacks from any other generation than the current
 * or pending one are ignored. Replaced proxies are closed later through old_proxies_.
 */
#include "client/service/core/control/vpn/vpn_manager.h"

#include <stdexcept>

#include "client/service/common/build_info.h"
#include "client/service/common/format.h"
#include "client/service/core/config/active_tunnel.h"
#include "client/service/core/config/config.h"
#include "client/service/core/control/vpn/tunnel_reports.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// States in which the traffic path carries the user's traffic (so the routes belong through it).
bool IsActive(ServiceState state) {
  return state == ServiceState::kConnected || state == ServiceState::kConnecting ||
         state == ServiceState::kReconnecting;
}

std::string ErrorText(const std::optional<ControlError>& error) {
  return error ? ToGoString(*error) : "<nil>";
}

// The dependencies, checked before any member is built on them.
VPNManagerDeps Checked(VPNManagerDeps deps) {
  // Thrown while deps_ is being initialised, so nothing is built on a missing dependency.
  // state_file and bind_dialer may be left empty: both are checked where they are used.
  if (!deps.provider || !deps.proxies || !deps.watcher || !deps.clock || deps.blocking == nullptr) {
    throw std::invalid_argument(
        "VPNManager needs a provider, a proxy factory, a watcher, a clock and a blocking pool");
  }
  return deps;
}

}  // namespace

VPNManager::VPNManager(VPNManagerDeps deps)
    : deps_(Checked(std::move(deps))),
      old_proxies_(*deps_.blocking, deps_.clock, deps_.old_proxy_close_delay),
      retry_(*this, deps_.clock, deps_.retry) {}

struct VPNManager::WatchLink {
  std::shared_mutex mu;  // held shared by a call, exclusively while the manager goes
  VPNManager* manager = nullptr;
};

VPNManager::~VPNManager() {
  // There is no link when WatchNetworkChanges was never called.
  if (!watch_link_) return;
  // The exclusive lock waits for any callback running under the shared lock. The cleared pointer
  // makes later callbacks do nothing, so the watcher may keep and call the callback after the
  // manager is gone.
  std::unique_lock lock(watch_link_->mu);
  watch_link_->manager = nullptr;
}

void VPNManager::WatchNetworkChanges() {
  log::Debug("[VPNManager] Calling gateway.Watch to register network change callback");
  watch_link_ = std::make_shared<WatchLink>();
  watch_link_->manager = this;
  // The callback holds the shared link rather than the manager, and the link stays valid for as
  // long as the watcher keeps the callback.
  deps_.watcher->Watch([link = watch_link_](const PrimaryInterface& primary) {
    std::shared_lock lock(link->mu);
    if (link->manager != nullptr) link->manager->onNetworkChange(primary);
  });
  log::Debug("[VPNManager] gateway.Watch returned, network change callback registered");
}

StateSaver& VPNManager::StateFile() {
  return deps_.state_file != nullptr ? *deps_.state_file : GlobalStateSaver();
}

bool VPNManager::IsRunning() {
  std::shared_lock lock(stateMu_);
  // Every state but disconnected counts as running, including connecting, error and disconnecting.
  return state_ != ServiceState::kDisconnected;
}

ControlStatus VPNManager::GetStatus() {
  ControlStatus status;
  {
    std::shared_lock lock(stateMu_);
    status.State = state_;
    status.Error = lastError_;
    status.StartAt = startAt_;
  }
  status.ServiceVersion = common::BuildVersion();
  status.NetworkAvailable = deps_.watcher->NetworkAvailable();
  return status;
}

std::string VPNManager::GetTunnelURL() {
  std::shared_ptr<Proxy> proxy;
  {
    std::shared_lock lock(stateMu_);
    proxy = currentProxy_.proxy;
  }
  // The proxy is copied out under the lock and asked without it, so a slow proxy call does not
  // hold stateMu_.
  return proxy ? proxy->SanitizedTunnelURL() : std::string();
}

std::optional<j6::MultipathStats> VPNManager::GetMultipathStats() {
  std::shared_ptr<Proxy> proxy;
  {
    std::shared_lock lock(stateMu_);
    proxy = currentProxy_.proxy;
  }
  return proxy ? proxy->GetMultipathStats() : std::nullopt;
}

ServiceState VPNManager::CurrentState(std::optional<ControlError>* last_error) {
  std::shared_lock lock(stateMu_);
  *last_error = lastError_;
  return state_;
}

bool VPNManager::NetworkAvailable() {
  return deps_.watcher->NetworkAvailable();
}

void VPNManager::updateState(ServiceState state, std::optional<ControlError> error,
                             std::optional<std::uint64_t> reporter) {
  ServiceState old_state;
  {
    std::unique_lock lock(stateMu_);
    // A tagged report passes only while its generation is the current or the pending one. Calls
    // without a reporter, made by the manager itself, always pass this check.
    if (reporter && *reporter != currentProxy_.generation && *reporter != pending_proxy_.generation) {
      log::Debug("[VPNManager] Ignoring state report from a replaced proxy: %s", ToString(state));
      return;
    }
    // An auth error stays until a non-error state comes. For example, after a 401 a later
    // connection-lost error report is dropped, but a connected report replaces it.
    if (state == ServiceState::kError && lastError_ && error && IsAuthErrorCode(lastError_->Code) &&
        !IsAuthErrorCode(error->Code)) {
      log::Debug("[VPNManager] Ignoring error update: auth error has priority (current=%d, new=%d)",
                 lastError_->Code, error->Code);
      return;
    }
    old_state = state_;
    state_ = state;
    lastError_ = error;
  }
  // Effects run after stateMu_ is released. ApplyEffects reads the state again under effects_mu_,
  // so two quick updates end up applying the latest state.
  ApplyEffects();
  log::Debug("[VPNManager] State updated: %s -> %s, error=%s", ToString(old_state), ToString(state),
             ErrorText(error));
}

void VPNManager::ApplyEffects() {
  bool retry_signalled = false;
  {
    std::lock_guard effects(effects_mu_);
    std::optional<ControlError> error;
    const ServiceState state = CurrentState(&error);
    // applied_state_ is the state the previous pass acted on, so each transition into or out of
    // error is seen by exactly one pass.
    const ServiceState applied = applied_state_;
    applied_state_ = state;

    // The routes are removed exactly while the state is "error"; disconnecting and disconnected leave
    // them to the provider's Stop.
    if (state == ServiceState::kError && !routes_paused_) {
      // routes_paused_ is set only on success, so a failed Pause is tried again on the next pass
      // while the state is still error.
      if (common::Status paused = deps_.provider->Pause(); !paused) {
        log::Warn("[VPNManager] Failed to pause network: %v", paused.error());
      } else {
        routes_paused_ = true;
      }
    } else if (IsActive(state) && routes_paused_) {
      if (common::Status resumed = deps_.provider->Resume(); !resumed) {
        log::Warn("[VPNManager] Failed to resume network: %v", resumed.error());
      } else {
        routes_paused_ = false;
      }
    } else if (state == ServiceState::kDisconnected) {
      // Resets the flag, so a later Start begins with the routes not marked as paused.
      routes_paused_ = false;
    }

    // The retry starts only on entering error and only for a retryable code; a new error while
    // already in error does not restart it.
    if (state == ServiceState::kError && applied != ServiceState::kError) {
      if (error && IsRetryableErrorCode(error->Code)) retry_.Start();
    } else if ((applied == ServiceState::kError && IsActive(state)) || state == ServiceState::kDisconnected) {
      // Stopped on recovery from error to an active state, or on disconnect. The answer says
      // whether there is a task to wait for.
      retry_signalled = retry_.RequestStop();
    }
  }
  // Waiting for the retry task happens outside the lock: the task may be applying a change of its own.
  if (retry_signalled) retry_.AwaitStopped();
}

common::Result<VPNManager::ProxyHandle> VPNManager::createProxy() {
  log::Trace("[VPNManager] createProxy() called");
  const std::optional<config::SimpleTunnel> tunnel = config::CurrentTunnel();
  if (!tunnel) {
    log::Trace("[VPNManager] No active tunnel configured");
    return common::Error("no active tunnel configured");
  }
  log::Trace("[VPNManager] Got tunnel: id=%s, name=%s", tunnel->ID, tunnel->Name);
  log::Info("[VPNManager] Creating proxy for tunnel: %s", tunnel->Name);
  // Drawn before the proxy exists, so the reports object and error callback carry a generation no
  // earlier proxy had.
  const std::uint64_t generation = ++next_generation_;
  auto created = deps_.proxies->CreateProxy(tunnel->URL, MakeTunnelReports(*this, generation));
  if (!created) {
    log::Error("[VPNManager] Failed to create proxy: %v", created.error());
    return created.error();
  }
  (*created)->SetErrorCallback(
      [this, generation](const common::Error& error, const std::string& network, const std::string& address) {
        // Carries the generation, so onProxyError can tell whether this proxy is still the one in
        // use.
        onProxyError(generation, error, network, address);
      });
  return ProxyHandle{std::move(*created), generation};
}

common::Result<std::shared_ptr<Proxy>> VPNManager::SwapProxy(ProxyHandle next) {
  {
    std::unique_lock lock(stateMu_);
    // Marked pending while the provider switches, so the new proxy's reports during ChangeProxy
    // are accepted rather than dropped as from an unknown generation.
    pending_proxy_ = next;
  }
  // Called without stateMu_: the provider may take time, and either proxy may call updateState
  // meanwhile.
  common::Status changed = deps_.provider->ChangeProxy(next.proxy);
  std::shared_ptr<Proxy> previous;
  {
    std::unique_lock lock(stateMu_);
    pending_proxy_ = {};
    // Only on success does the new proxy become current; the previous one is returned for the
    // caller to close.
    if (changed) previous = std::exchange(currentProxy_, next).proxy;
  }
  // On failure the new proxy is closed here and the old one stays current.
  if (!changed) {
    (void)next.proxy->Close();
    return changed.error();
  }
  return previous;
}

common::Status VPNManager::Start() {
  log::Info("[VPNManager] Starting VPN service");
  std::lock_guard operation(operationMu_);
  // A second Start while one is running, or while in error, succeeds without doing anything.
  if (IsRunning()) {
    log::Warn("[VPNManager] Service already running, skipping startup");
    return {};
  }
  {
    std::unique_lock lock(stateMu_);
    // Seconds since the epoch by the injected clock, so a fake clock gives a fixed start time.
    startAt_ =
        std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->Now().time_since_epoch()).count();
    // Set directly rather than through updateState, so no effects run before a proxy exists.
    state_ = ServiceState::kConnecting;
    lastError_.reset();
  }
  auto created = createProxy();
  if (!created) {
    log::Error("[VPNManager] Failed to create proxy: %v", created.error());
    // This update goes through ApplyEffects, so the routes are paused and the start-failed code
    // decides whether a retry starts.
    updateState(ServiceState::kError, ControlError{VPNErrorCode::kStartFailed, created.error().Message()});
    return common::Errorf("failed to create proxy: %w", created.error());
  }
  {
    std::unique_lock lock(stateMu_);
    // Made current before the provider starts, so reports from the proxy while it comes up pass
    // the generation check.
    currentProxy_ = *created;
  }
  log::Debug("[VPNManager] Starting network provider");
  if (common::Status started = deps_.provider->Start(created->proxy); !started) {
    log::Error("[VPNManager] Failed to start network provider: %v", started.error());
    {
      // Forgotten before it is closed, so nothing it reports while closing counts.
      std::unique_lock lock(stateMu_);
      currentProxy_ = {};
    }
    (void)created->proxy->Close();
    updateState(ServiceState::kError, ControlError{VPNErrorCode::kStartFailed, started.error().Message()});
    return started.error();
  }
  updateState(ServiceState::kConnected, std::nullopt);
  log::Info("[VPNManager] VPN service started successfully");
  // The state is saved only after a successful start.
  SaveStartState();
  return {};
}

void VPNManager::SaveStartState() {
  const std::optional<config::SimpleTunnel> tunnel = config::CurrentTunnel();
  if (!tunnel) return;
  if (common::Status saved = StateFile().SaveVPNState(true, tunnel->ID, config::GetConfig().ProxyRule);
      !saved) {
    log::Warn("[VPNManager] Failed to save VPN state: %v", saved.error());
  }
}

common::Status VPNManager::Stop() {
  log::Info("[VPNManager] Stopping VPN service");
  std::lock_guard operation(operationMu_);
  if (!IsRunning()) {
    log::Warn("[VPNManager] Service already stopped, skipping");
    return {};
  }
  // Ended first, so no retry runs while the provider and proxy are being torn down.
  retry_.Stop();
  updateState(ServiceState::kDisconnecting, std::nullopt);
  log::Debug("[VPNManager] Stopping network provider");
  if (common::Status stopped = deps_.provider->Stop(); !stopped) {
    log::Error("[VPNManager] Failed to stop network provider: %v", stopped.error());
    return stopped.error();
  }
  std::shared_ptr<Proxy> proxy;
  {
    // Forgotten before it is closed, so nothing it reports while closing counts.
    std::unique_lock lock(stateMu_);
    proxy = std::exchange(currentProxy_, {}).proxy;
  }
  if (proxy) {
    log::Debug("[VPNManager] Closing Proxy");
    if (common::Status closed = proxy->Close(); !closed) {
      log::Warn("[VPNManager] Failed to close proxy: %v", closed.error());
    }
  }
  {
    std::unique_lock lock(stateMu_);
    startAt_ = 0;
    state_ = ServiceState::kDisconnected;
    lastError_.reset();
  }
  // A report that came in while stopping may have started a retry; this ends it.
  ApplyEffects();
  log::Info("[VPNManager] VPN service stopped successfully");
  // Cleared on every completed stop, even if the proxy failed to close.
  if (common::Status cleared = StateFile().ClearAutoReconnect(); !cleared) {
    log::Warn("[VPNManager] Failed to clear auto-reconnect: %v", cleared.error());
  }
  return {};
}

common::Status VPNManager::Reconnect() {
  // Only tried: a reconnect asked for while Start, Stop or a switch holds the lock is dropped
  // rather than queued, and reported as success.
  std::unique_lock operation(operationMu_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log::Debug("[VPNManager] Reconnect skipped: another operation in progress");
    return {};
  }
  if (!IsRunning()) {
    log::Debug("[VPNManager] Service not running, skip reconnect");
    return {};
  }
  log::Info("[VPNManager] Starting reconnect (using current tunnel)");
  // The reconnecting state is active, so ApplyEffects resumes paused routes and stops a running
  // retry before the new proxy is made.
  updateState(ServiceState::kReconnecting, std::nullopt);
  auto created = createProxy();
  if (!created) {
    log::Error("[VPNManager] Reconnect failed: %v", created.error());
    updateState(ServiceState::kError,
                ControlError{VPNErrorCode::kReconnectFailed, created.error().Message()});
    return created.error();
  }
  auto swapped = SwapProxy(*created);
  if (!swapped) {
    log::Error("[VPNManager] Reconnect failed: %v", swapped.error());
    updateState(ServiceState::kError,
                ControlError{VPNErrorCode::kReconnectFailed, swapped.error().Message()});
    return swapped.error();
  }
  // A previous proxy equal to the new one is not closed; a null one means no proxy was current.
  if (*swapped && *swapped != created->proxy) {
    // Closing is deferred through old_proxies_ instead of being done on this thread.
    old_proxies_.CloseLater(std::move(*swapped), "[VPNManager] Old proxy closed");
  }
  log::Info("[VPNManager] Reconnect initiated, waiting for multipath callback");
  return {};
}

void VPNManager::onNetworkChange(const PrimaryInterface& primary) {
  // The dialer is rebound on every change, even when the VPN is off.
  if (deps_.bind_dialer) deps_.bind_dialer(primary.Index, primary.Name);
  log::Info("[VPNManager] Network changed: %s (index=%d, IP=%s, Gateway=%s), dialer updated", primary.Name,
            primary.Index, primary.IP, primary.Gateway);
  if (!IsRunning()) return;
  log::Info("[VPNManager] VPN is running, triggering reconnect");
  if (common::Status reconnected = Reconnect(); !reconnected) {
    log::Error("[VPNManager] Failed to reconnect after network change: %v", reconnected.error());
  }
}

void VPNManager::onProxyError(std::uint64_t reporter, const common::Error& error, const std::string& network,
                              const std::string& address) {
  log::Warn("[VPNManager] Proxy error: %v, network=%s, address=%s", error, network, address);
  // Any other error is only logged.
  if (!deps_.proxies->IsSwitchServiceError(error)) return;
  // Like Reconnect, a switch never waits for another operation; and only the proxy in use may ask for one.
  std::unique_lock operation(operationMu_, std::try_to_lock);
  if (!operation.owns_lock()) {
    log::Debug("[VPNManager] Tunnel switch skipped: another operation in progress");
    return;
  }
  {
    std::shared_lock lock(stateMu_);
    // Only the proxy in use may trigger a switch. A late error from a replaced proxy, or one
    // arriving after Stop cleared the proxy, is dropped.
    if (!currentProxy_.proxy || currentProxy_.generation != reporter) {
      log::Debug("[VPNManager] Tunnel switch skipped: the proxy is no longer in use");
      return;
    }
  }
  log::Warn("[VPNManager] Switch service error detected, auto-switching tunnel");
  // The active tunnel moves on before the proxy is made, so createProxy reads the next tunnel. If
  // creation then fails, the configuration stays moved.
  config::MoveNextTunnel();
  auto created = createProxy();
  if (!created) {
    log::Error("[VPNManager] Failed to create proxy after switch: %v", created.error());
    return;
  }
  auto swapped = SwapProxy(*created);
  if (!swapped) {
    log::Error("[VPNManager] Failed to hand the new proxy to the network provider: %v", swapped.error());
    return;
  }
  // Null when no proxy was current at the time of the swap.
  if (*swapped)
    old_proxies_.CloseLater(std::move(*swapped), "[VPNManager] Old proxy closed after tunnel switch");
}

}  // namespace zelto::control
