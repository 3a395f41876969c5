#include "client/service/core/config/self_hosted_tunnels.h"

#include <limits>

#include "client/service/common/format.h"
#include "client/service/common/storage.h"
#include "client/service/core/config/config_store.h"
#include "client/service/core/config/tunnel_url.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

constexpr const char* kTunnelsKey = "self_hosted_tunnels";
constexpr std::size_t kNoEntry = std::numeric_limits<std::size_t>::max();

common::Status StoreTunnels(const std::vector<SimpleTunnel>& tunnels) {
  if (common::Status stored = common::DataSet(kTunnelsKey, tunnels); !stored) {
    return common::Errorf("failed to save self hosted tunnels: %w", stored.error());
  }
  return {};
}

common::Status ValidateURL(std::string_view url) {
  if (common::Status valid = ValidateSimpleTunnelURL(url); !valid) {
    return common::Errorf("invalid tunnel URL: %w", valid.error());
  }
  return {};
}

// Refuses `url` when an entry other than the one at `except` already has it, byte for byte.
common::Status RequireUniqueURL(const std::vector<SimpleTunnel>& tunnels, std::string_view url,
                                std::size_t except = kNoEntry) {
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i != except && tunnels[i].URL == url) {
      return common::Errorf("tunnel with same URL already exists: %s", tunnels[i].Name);
    }
  }
  return {};
}

}  // namespace

std::vector<SimpleTunnel> GetSelfHostedTunnels() {
  auto stored = common::DataGet<std::vector<SimpleTunnel>>(kTunnelsKey);
  if (!stored) return {};
  return std::move(*stored);
}

common::Result<SimpleTunnel> AddSelfHostedTunnel(std::string_view name, std::string_view url) {
  if (common::Status valid = ValidateURL(url); !valid) return valid.error();
  SimpleTunnel tunnel{.ID = GenerateSimpleTunnelID(), .Name = std::string(name), .URL = std::string(url)};
  {
    const auto lock = detail::LockConfigWrites();
    std::vector<SimpleTunnel> tunnels = GetSelfHostedTunnels();
    if (common::Status unique = RequireUniqueURL(tunnels, url); !unique) return unique.error();
    tunnels.push_back(tunnel);
    if (common::Status stored = StoreTunnels(tunnels); !stored) return stored.error();
  }
  log::Info("[SelfHostedTunnels] Added self-hosted tunnel: %s (%s)", tunnel.Name, tunnel.ID);
  return tunnel;
}

common::Result<SimpleTunnel> UpdateSelfHostedTunnel(std::string_view id,
                                                    const std::optional<std::string>& name,
                                                    const std::optional<std::string>& url) {
  SimpleTunnel updated;
  {
    const auto lock = detail::LockConfigWrites();
    std::vector<SimpleTunnel> tunnels = GetSelfHostedTunnels();
    std::size_t index = 0;
    while (index < tunnels.size() && tunnels[index].ID != id) ++index;
    if (index == tunnels.size()) return common::Errorf("tunnel not found: %s", id);
    SimpleTunnel& entry = tunnels[index];
    if (name && !name->empty()) entry.Name = *name;
    if (url && !url->empty()) {
      if (common::Status valid = ValidateURL(*url); !valid) return valid.error();
      if (common::Status unique = RequireUniqueURL(tunnels, *url, index); !unique) return unique.error();
      entry.URL = *url;
    }
    if (common::Status stored = StoreTunnels(tunnels); !stored) return stored.error();
    updated = entry;
  }
  log::Info("[SelfHostedTunnels] Updated self-hosted tunnel: %s (%s)", updated.Name, updated.ID);
  return updated;
}

common::Status RemoveSelfHostedTunnel(std::string_view id) {
  const auto lock = detail::LockConfigWrites();
  std::vector<SimpleTunnel> kept;
  bool removed = false;
  for (auto& tunnel : GetSelfHostedTunnels()) {
    if (tunnel.ID == id) {
      log::Info("[SelfHostedTunnels] Removed self-hosted tunnel: %s (%s)", tunnel.Name, tunnel.ID);
      removed = true;
    } else {
      kept.push_back(std::move(tunnel));
    }
  }
  if (!removed) return common::Errorf("tunnel not found: %s", id);
  return StoreTunnels(kept);
}

}  // namespace zelto::config
