// Internal to this package: the configuration lock and the reads and writes that expect it to be held.
#pragma once

#include <functional>
#include <mutex>

#include "client/service/core/config/config.h"

namespace zelto::config::detail {

// Serialises every read-modify-write of "tunnel-config" and "self_hosted_tunnels" in this process.
[[nodiscard]] std::unique_lock<std::mutex> LockConfigWrites();

// GetConfig and UpdateConfig for a caller that holds the lock.
Config GetConfigLocked();
common::Result<Config> UpdateConfigLocked(const std::function<common::Status(Config&)>& change);

}  // namespace zelto::config::detail
