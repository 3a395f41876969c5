#include "client/service/core/config/token.h"

#include <optional>
#include <shared_mutex>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/storage.h"
#include "client/service/core/config/config_state.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/config/jwt_claims.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

constexpr const char* kTokenKey = "j6.token";

void SetTokenCopy(std::string token) {
  ConfigState& state = common::Owned<ConfigState>::Get();
  std::unique_lock lock(state.token_lock);
  state.token = std::move(token);
}

std::string TokenCopy() {
  ConfigState& state = common::Owned<ConfigState>::Get();
  std::shared_lock lock(state.token_lock);
  return state.token;
}

}  // namespace

common::Status ClearJ6Token() {
  SetTokenCopy({});
  return common::DataDelete(kTokenKey);
}

common::Status SetJ6Token(std::string_view token) {
  if (token.empty()) return ClearJ6Token();
  auto claims = ParseJ6TokenClaims(token);
  if (!claims) return common::Errorf("invalid token format: %w", claims.error());
  const std::string udid = GetJ6UDID();
  if (udid.empty()) return common::Error("device UDID not available");
  if (claims->DeviceID != udid) {
    return common::Errorf("token UDID mismatch: expected %s, got %s", udid, claims->DeviceID);
  }
  // Stored first: a token that storage refused must not be in use while the old one stays stored.
  if (common::Status saved = common::DataSet(kTokenKey, std::string(token)); !saved) {
    return common::Errorf("failed to save token: %w", saved.error());
  }
  SetTokenCopy(std::string(token));
  log::Info("[j6token] Token set (len=%d, udid=%s)", token.size(), claims->DeviceID);
  return {};
}

std::string GetJ6Token() {
  std::string token = TokenCopy();
  log::Debug("[j6token] GetJ6Token: memory_token=%v (len=%d)", !token.empty(), token.size());
  if (token.empty()) {
    auto stored = common::DataGet<std::string>(kTokenKey);
    const std::optional<common::Error> read_error =
        stored ? std::nullopt : std::optional<common::Error>(stored.error());
    if (stored) token = std::move(*stored);
    log::Debug("[j6token] GetJ6Token: storage_token=%v (len=%d), err=%v", !token.empty(), token.size(),
               read_error);
    if (token.empty()) {
      log::Debug("[j6token] GetJ6Token: no token in memory or storage");
      return {};
    }
  }
  auto claims = ParseJ6TokenClaims(token);
  if (!claims) {
    log::Warn("[j6token] Token parsing failed: %v", claims.error());
    return {};
  }
  log::Debug("[j6token] GetJ6Token: token.user_id=%d, token.device_id=%s", claims->UserID, claims->DeviceID);
  const std::string udid = GetJ6UDID();
  log::Debug("[j6token] GetJ6Token: device_udid=%s", udid);
  if (udid.empty()) {
    log::Warn("[j6token] Device UDID is empty");
    return {};
  }
  if (claims->DeviceID != udid) {
    log::Warn("[j6token] UDID mismatch: token.udid=%s, device.udid=%s", claims->DeviceID, udid);
    return {};
  }
  log::Debug("[j6token] GetJ6Token: success, token valid");
  return token;
}

}  // namespace zelto::config
