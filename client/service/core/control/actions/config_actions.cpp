/*
 * Registers the configuration, version and tunnel control actions with the router. Each handler
 * decodes the request into a small params struct through ParseParams and its Fields() table, then
 * calls the config module. A parse failure becomes a fixed 400 "Invalid parameters". A failure
 * from the config module is returned as a 400 carrying the module's own message. set_config does
 * more than the others: it checks the proxy rule name, gives an active tunnel without an ID a
 * generated one, overwrites the whole stored record at the current version, and then reloads the
 * rule set.
 */
#include "client/service/core/control/actions/config_actions.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/service/common/build_info.h"
#include "client/service/common/format.h"
#include "client/service/core/config/active_tunnel.h"
#include "client/service/core/config/config.h"
#include "client/service/core/config/self_hosted_tunnels.h"
#include "client/service/core/config/simple_tunnel.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// Fields() pairs each JSON key with the member that ParseParams fills from it.
struct AddSelfHostedTunnelParams {
  std::string name;
  std::string url;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &AddSelfHostedTunnelParams::name),
                      Field("url", &AddSelfHostedTunnelParams::url)};
  }
};

struct UpdateSelfHostedTunnelParams {
  std::string id;
  // name and url are optional so that an update can change just one of them; the config module
  // also treats an empty string as "keep".
  std::optional<std::string> name;
  std::optional<std::string> url;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &UpdateSelfHostedTunnelParams::id),
                      Field("name", &UpdateSelfHostedTunnelParams::name),
                      Field("url", &UpdateSelfHostedTunnelParams::url)};
  }
};

struct RemoveSelfHostedTunnelParams {
  std::string id;
  static constexpr auto Fields() { return std::tuple{Field("id", &RemoveSelfHostedTunnelParams::id)}; }
};

struct SetActiveTunnelParams {
  // An absent tunnel becomes a null pointer in HandleSetActiveTunnel, which clears the active
  // tunnel.
  std::optional<config::SimpleTunnel> tunnel;
  static constexpr auto Fields() { return std::tuple{Field("tunnel", &SetActiveTunnelParams::tunnel)}; }
};

// The platform names as the version answer reports them.
constexpr const char* kOperatingSystem = "linux";
#if defined(__x86_64__)
// The architecture is fixed at compile time from the target macros.
constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "arm64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

SResponse InvalidParameters() {
  return ErrorResponse(400, "Invalid parameters");
}

// rule_types lists each rule config in the order RuleConfigs iterates them.
SResponse HandleGetConfigOptions(const SRequestParams&) {
  nlohmann::ordered_json rule_types = nlohmann::ordered_json::array();
  for (const auto& [name, rule_config] : rule::RuleConfigs()) {
    rule_types.push_back({{"name", rule_config.Name}, {"display_name", rule_config.DisplayName}});
  }
  return SuccessResponse("Config options retrieved", nlohmann::ordered_json{{"rule_types", rule_types}});
}

SResponse HandleGetConfig(const SRequestParams&) {
  return SuccessResponse("获取成功", config::GetConfig());
}

SResponse HandleSetConfig(const SRequestParams& params) {
  // Parse errors are logged with their detail, but the caller only receives the generic 400.
  auto parsed = ParseParams<config::Config>(params);
  if (parsed.error) {
    log::Error("[control] SetConfig parse failed: %v", *parsed.error);
    return InvalidParameters();
  }
  config::Config requested = std::move(parsed.value);
  // An empty ProxyRule skips the check. An unknown rule name is refused with 422 before anything
  // is saved.
  if (!requested.ProxyRule.empty()) {
    if (rule::FindRuleConfig(requested.ProxyRule) == nullptr) {
      const common::Error invalid = common::Errorf("无效的规则类型: %s", requested.ProxyRule);
      log::Error("[HandleSetConfig] Invalid rule type: %v", invalid);
      return ErrorResponse(422, common::Sprintf("Invalid rule type: %v", invalid));
    }
    log::Info("[HandleSetConfig] Proxy rule changed: %s", requested.ProxyRule);
  }
  // An active tunnel without an id gets one here, as set_active_tunnel gives it.
  if (requested.J6.ActiveTunnel && requested.J6.ActiveTunnel->ID.empty()) {
    requested.J6.ActiveTunnel->ID = config::GenerateSimpleTunnelID();
  }
  // The callback replaces the stored record wholesale and forces Version to kConfigVersion,
  // whatever version the request carried.
  auto saved = config::UpdateConfig([&](config::Config& record) {
    record = requested;
    record.Version = config::kConfigVersion;
    return common::Status{};
  });
  // The rule set is reloaded only after a successful save, and only when a rule is set.
  if (!saved) return ErrorResponse(400, saved.error().Message());
  if (!saved->ProxyRule.empty()) {
    // A failed reload is only logged, because the record is already saved; the response still
    // reports success.
    if (auto reloaded = rule::ReloadRuleSet(); !reloaded) {
      log::Warn("[HandleSetConfig] Failed to reload rules: %v", reloaded.error());
    }
  }
  log::Debug("[notifyConfigChange] Config changed: ProxyRule=%s", saved->ProxyRule);
  // The reply echoes the record as saved, including the forced version and any generated tunnel
  // ID.
  return SuccessResponse("Config saved", *saved);
}

SResponse HandleVersion(const SRequestParams&) {
  return SuccessResponse("Version info", nlohmann::ordered_json{{"version", common::BuildVersion()},
                                                                {"build_time", common::BuildTime()},
                                                                {"git_commit", common::BuildCommit()},
                                                                {"os", kOperatingSystem},
                                                                {"arch", kArchitecture}});
}

SResponse HandleGetSelfHostedTunnels(const SRequestParams&) {
  return SuccessResponse("Self-hosted tunnels", config::GetSelfHostedTunnels());
}

SResponse HandleAddSelfHostedTunnel(const SRequestParams& params) {
  auto parsed = ParseParams<AddSelfHostedTunnelParams>(params);
  if (parsed.error) return InvalidParameters();
  // URL validation and the duplicate-URL check happen inside AddSelfHostedTunnel, and their
  // messages pass straight through as the 400 body.
  auto added = config::AddSelfHostedTunnel(parsed.value.name, parsed.value.url);
  if (!added) return ErrorResponse(400, added.error().Message());
  return SuccessResponse("Tunnel added", *added);
}

SResponse HandleUpdateSelfHostedTunnel(const SRequestParams& params) {
  auto parsed = ParseParams<UpdateSelfHostedTunnelParams>(params);
  if (parsed.error) return InvalidParameters();
  // An unknown ID, a duplicate URL or an invalid URL all come back as a 400 with the module's
  // message.
  auto updated = config::UpdateSelfHostedTunnel(parsed.value.id, parsed.value.name, parsed.value.url);
  if (!updated) return ErrorResponse(400, updated.error().Message());
  return SuccessResponse("Tunnel updated", *updated);
}

SResponse HandleRemoveSelfHostedTunnel(const SRequestParams& params) {
  auto parsed = ParseParams<RemoveSelfHostedTunnelParams>(params);
  if (parsed.error) return InvalidParameters();
  if (auto removed = config::RemoveSelfHostedTunnel(parsed.value.id); !removed) {
    return ErrorResponse(400, removed.error().Message());
  }
  return SuccessResponse("Tunnel removed");
}

SResponse HandleSetActiveTunnel(const SRequestParams& params) {
  auto parsed = ParseParams<SetActiveTunnelParams>(params);
  if (parsed.error) return InvalidParameters();
  std::optional<config::SimpleTunnel>& tunnel = parsed.value.tunnel;
  // The pointer lets SetActiveTunnel write a generated ID into the parsed tunnel, so the reply
  // below carries that ID.
  if (auto set = config::SetActiveTunnel(tunnel ? &*tunnel : nullptr); !set) {
    return ErrorResponse(400, set.error().Message());
  }
  // Clearing the active tunnel answers with no data.
  if (!tunnel) return SuccessResponse("Active tunnel set");
  return SuccessResponse("Active tunnel set", *tunnel);
}

SResponse HandleGetActiveTunnel(const SRequestParams&) {
  const auto tunnel = config::CurrentTunnel();
  // When no tunnel is active, the answer carries no data.
  if (!tunnel) return SuccessResponse("Active tunnel");
  return SuccessResponse("Active tunnel", *tunnel);
}

}  // namespace

// These strings are the action names clients send; each is bound to its handler once.
void RegisterConfigActions() {
  RegisterAction("get_config_options", HandleGetConfigOptions);
  RegisterAction("get_config", HandleGetConfig);
  RegisterAction("set_config", HandleSetConfig);
  RegisterAction("version", HandleVersion);
  RegisterAction("get_self_hosted_tunnels", HandleGetSelfHostedTunnels);
  RegisterAction("add_self_hosted_tunnel", HandleAddSelfHostedTunnel);
  RegisterAction("update_self_hosted_tunnel", HandleUpdateSelfHostedTunnel);
  RegisterAction("remove_self_hosted_tunnel", HandleRemoveSelfHostedTunnel);
  RegisterAction("set_active_tunnel", HandleSetActiveTunnel);
  RegisterAction("get_active_tunnel", HandleGetActiveTunnel);
}

}  // namespace zelto::control
