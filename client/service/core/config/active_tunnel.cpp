#include "client/service/core/config/active_tunnel.h"

#include "client/service/common/format.h"
#include "client/service/core/config/config_store.h"
#include "client/service/core/config/self_hosted_tunnels.h"
#include "client/service/core/config/tunnel_url.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

std::optional<SimpleTunnel> ActiveTunnelOf(const Config& config) {
  const auto& active = config.J6.ActiveTunnel;
  if (active) {
    log::Trace("[CurrentTunnel] Active tunnel: id=%s, name=%s, url=%s", active->ID, active->Name,
               MaskTokenInURL(active->URL));
  } else {
    log::Trace("[CurrentTunnel] No active tunnel configured");
  }
  return active;
}

// States whether the URL carries a credential, and its length; never any part of it.
void TraceCredential(const SimpleTunnel& tunnel) {
  const URLCredential credential = InspectURLCredential(tunnel.URL);
  switch (credential.kind) {
    case URLCredential::Kind::None:
      log::Trace("[SetActiveTunnel] No token in URL (anonymous connection)");
      break;
    case URLCredential::Kind::EmptyUser:
      log::Trace("[SetActiveTunnel] WARNING: No token in tunnel URL!");
      break;
    case URLCredential::Kind::Present:
      log::Trace("[SetActiveTunnel] Token present: %s*** (len=%d)", "", credential.user_length);
      break;
  }
}

// SetActiveTunnel for a caller that holds the configuration lock.
common::Status SetActiveTunnelLocked(SimpleTunnel* tunnel) {
  if (tunnel != nullptr) {
    log::Trace("[SetActiveTunnel] Setting tunnel: id=%s, name=%s, url=%s", tunnel->ID, tunnel->Name,
               MaskTokenInURL(tunnel->URL));
    if (tunnel->ID.empty()) {
      tunnel->ID = GenerateSimpleTunnelID();
      log::Trace("[SetActiveTunnel] Generated ID: %s", tunnel->ID);
    }
    TraceCredential(*tunnel);
  } else {
    log::Trace("[SetActiveTunnel] Clearing active tunnel");
  }
  auto stored = detail::UpdateConfigLocked([tunnel](Config& config) -> common::Status {
    config.J6.ActiveTunnel = tunnel != nullptr ? std::optional(*tunnel) : std::nullopt;
    config.Version = kConfigVersion;
    return {};
  });
  if (!stored) return stored.error();
  if (tunnel != nullptr) {
    log::Info("[SetActiveTunnel] Set active tunnel: %s (%s)", tunnel->Name, tunnel->ID);
  } else {
    log::Info("[SetActiveTunnel] Cleared active tunnel");
  }
  return {};
}

}  // namespace

std::optional<SimpleTunnel> CurrentTunnel() {
  return ActiveTunnelOf(GetConfig());
}

common::Status SetActiveTunnel(SimpleTunnel* tunnel) {
  const auto lock = detail::LockConfigWrites();
  return SetActiveTunnelLocked(tunnel);
}

void MoveNextTunnel() {
  // One lock over reading the list, reading the active tunnel and storing the next one.
  const auto lock = detail::LockConfigWrites();
  std::vector<SimpleTunnel> tunnels = GetSelfHostedTunnels();
  if (tunnels.size() < 2) {
    log::Debug("[MoveNextTunnel] Only %d tunnel(s), skipping switch", tunnels.size());
    return;
  }
  const std::optional<SimpleTunnel> current = ActiveTunnelOf(detail::GetConfigLocked());
  if (!current) {
    if (common::Status set = SetActiveTunnelLocked(&tunnels.front()); !set) {
      log::Error("[MoveNextTunnel] Failed to set active tunnel: %v", set.error());
    } else {
      log::Info("[MoveNextTunnel] No active tunnel, selected first: %s", tunnels.front().Name);
    }
    return;
  }
  std::size_t index = 0;
  while (index < tunnels.size() && tunnels[index].ID != current->ID) ++index;
  SimpleTunnel* next = nullptr;
  if (index == tunnels.size()) {
    next = &tunnels.front();
    log::Info("[MoveNextTunnel] Current tunnel not in list, selecting first: %s", next->Name);
  } else {
    next = &tunnels[(index + 1) % tunnels.size()];
    log::Info("[MoveNextTunnel] Switching: %s -> %s", tunnels[index].Name, next->Name);
  }
  if (common::Status set = SetActiveTunnelLocked(next); !set) {
    log::Error("[MoveNextTunnel] Failed to switch tunnel: %v", set.error());
  }
}

}  // namespace zelto::config
