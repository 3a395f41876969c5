#include "client/service/core/config/config.h"

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/common/storage.h"
#include "client/service/core/config/config_state.h"
#include "client/service/core/config/config_store.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

constexpr const char* kConfigKey = "tunnel-config";

struct StoredConfig {
  Config config;
  bool store = false;  // the record must be (re)written: created or migrated
};

StoredConfig ReadConfig() {
  auto stored = common::DataGet<nlohmann::json>(kConfigKey);
  if (!stored || stored->is_null()) return {DefaultConfig(), true};
  Config config;
  try {
    config = stored->get<Config>();
  } catch (const nlohmann::json::exception& e) {
    // Kept for the user to recover: only a deliberate write replaces it.
    log::Warn("[config] Stored configuration unreadable, using defaults: %s", detail::JsonErrorText(e));
    return {DefaultConfig(), false};
  }
  if (config.Version < kConfigVersion) {
    config.J6.ActiveTunnel.reset();
    config.Version = kConfigVersion;
    return {std::move(config), true};
  }
  return {std::move(config), false};
}

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

}  // namespace

Config DefaultConfig() {
  Config config;
  config.Version = kConfigVersion;
  config.Socks5.ListenAt = "127.0.0.1:1080";
  config.ProxyRule = "cn_whitelist";
  config.Filter.DefaultAction = "direct";
  return config;
}

std::string ToGoString(const Config& config) {
  const std::string tunnel = config.J6.ActiveTunnel ? "&" + ToGoString(*config.J6.ActiveTunnel) : "<nil>";
  return common::Sprintf("{%d {%s} {%s} %s {%t [%s] %s}}", config.Version, config.Socks5.ListenAt, tunnel,
                         config.ProxyRule, config.Filter.Enabled, Join(config.Filter.AllowedMacs),
                         config.Filter.DefaultAction);
}

namespace detail {

std::unique_lock<std::mutex> LockConfigWrites() {
  return std::unique_lock(common::Owned<ConfigState>::Get().config_writes);
}

Config GetConfigLocked() {
  StoredConfig read = ReadConfig();
  // The record is returned whether or not storage takes it.
  if (read.store) (void)common::DataSet(kConfigKey, read.config);
  return std::move(read.config);
}

common::Result<Config> UpdateConfigLocked(const std::function<common::Status(Config&)>& change) {
  Config config = ReadConfig().config;  // stored below in any case
  if (common::Status changed = change(config); !changed) return changed.error();
  if (common::Status stored = common::DataSet(kConfigKey, config); !stored) return stored.error();
  return config;
}

}  // namespace detail

Config GetConfig() {
  StoredConfig read = ReadConfig();
  if (!read.store) return std::move(read.config);
  // Read again under the lock: a writer may have stored a record since.
  const auto lock = detail::LockConfigWrites();
  return detail::GetConfigLocked();
}

common::Result<Config> UpdateConfig(const std::function<common::Status(Config&)>& change) {
  const auto lock = detail::LockConfigWrites();
  return detail::UpdateConfigLocked(change);
}

std::string GetDir() {
  if (!common::IsInitialized()) (void)common::Init();
  return common::GetPath("data").string();
}

}  // namespace zelto::config
