// The configuration record, kept whole as one JSON object under the storage key "tunnel-config", and the
// data directory.
//
// Every writer of "tunnel-config" and of the self-hosted tunnel list goes through one process-wide lock, so
// that a read-modify-write never loses another one's change. Outside this package that lock is reached
// only through UpdateConfig (the set_config action stores its record with it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/config/go_json.h"
#include "client/service/core/config/simple_tunnel.h"

namespace zelto::config {

// The current record version; older records lose their active tunnel once, when first read.
inline constexpr std::int64_t kConfigVersion = 4;

struct Socks5Config {
  std::string ListenAt;  // "listen_at"
  bool operator==(const Socks5Config&) const = default;
};

struct J6Config {
  std::optional<SimpleTunnel> ActiveTunnel;  // "active_tunnel", null when none
  bool operator==(const J6Config&) const = default;
};

struct FilterConfig {
  bool Enabled = false;                  // "enabled"
  std::vector<std::string> AllowedMacs;  // "allowed_macs", written as [] when empty
  std::string DefaultAction;             // "default_action"
  bool operator==(const FilterConfig&) const = default;
};

// Default-constructed, every field holds its zero value (what a decoded record lacks); DefaultConfig()
// gives the defaults of a new installation.
struct Config {
  std::int64_t Version = 0;  // "version"
  Socks5Config Socks5;       // "socks5"
  J6Config J6;               // "j6"
  std::string ProxyRule;     // "proxy_rule": "global", "cn_blacklist", "cn_whitelist" (or empty)
  FilterConfig Filter;       // "filter"
  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// Encoded with keys in the order of the fields; use nlohmann::ordered_json where that order must show.
template <class Json>
void to_json(Json& j, const Socks5Config& socks5) {
  j = Json{{"listen_at", socks5.ListenAt}};
}
template <class Json>
void to_json(Json& j, const J6Config& j6) {
  j = Json::object();
  j["active_tunnel"] = j6.ActiveTunnel ? Json(*j6.ActiveTunnel) : Json(nullptr);
}
template <class Json>
void to_json(Json& j, const FilterConfig& filter) {
  j = Json::object();
  j["enabled"] = filter.Enabled;
  j["allowed_macs"] = Json::array();
  for (const auto& mac : filter.AllowedMacs) j["allowed_macs"].push_back(mac);
  j["default_action"] = filter.DefaultAction;
}
template <class Json>
void to_json(Json& j, const Config& config) {
  j = Json::object();
  j["version"] = config.Version;
  j["socks5"] = Json(config.Socks5);
  j["j6"] = Json(config.J6);
  j["proxy_rule"] = config.ProxyRule;
  j["filter"] = Json(config.Filter);
}

// Decoding starts from the zero record: absent or null keys stay zero, unknown keys are dropped, a value
// of the wrong JSON type throws nlohmann::json::type_error.
template <class Json>
void from_json(const Json& j, Socks5Config& socks5) {
  if (!detail::IsRecord(j, "Socks5Config")) return;
  detail::DecodeMember(j, "listen_at", socks5.ListenAt);
}
template <class Json>
void from_json(const Json& j, J6Config& j6) {
  if (!detail::IsRecord(j, "J6Config")) return;
  detail::DecodeMember(j, "active_tunnel", j6.ActiveTunnel);
}
template <class Json>
void from_json(const Json& j, FilterConfig& filter) {
  if (!detail::IsRecord(j, "FilterConfig")) return;
  detail::DecodeMember(j, "enabled", filter.Enabled);
  detail::DecodeMember(j, "allowed_macs", filter.AllowedMacs);
  detail::DecodeMember(j, "default_action", filter.DefaultAction);
}
template <class Json>
void from_json(const Json& j, Config& config) {
  if (!detail::IsRecord(j, "Config")) return;
  detail::DecodeMember(j, "version", config.Version);
  detail::DecodeMember(j, "socks5", config.Socks5);
  detail::DecodeMember(j, "j6", config.J6);
  detail::DecodeMember(j, "proxy_rule", config.ProxyRule);
  detail::DecodeMember(j, "filter", config.Filter);
}

// "{4 {127.0.0.1:1080} {<nil>} cn_whitelist {false [] direct}}" as %v prints it (the tunnel's URL masked).
std::string ToGoString(const Config& config);

// A fresh record from storage; never fails. A missing or null record: the defaults, stored. A record older
// than kConfigVersion: its active tunnel dropped, the version raised, stored. A record that does not
// decode: the defaults, with the stored record left as it is.
Config GetConfig();

// Reads the record as GetConfig does, lets `change` edit it and stores it whole, all under the
// configuration lock. Answers the record as stored, or the error of `change` or of the store, unchanged
// (nothing is stored when `change` fails). `change` must not call other operations of this package: the
// lock is not recursive.
common::Result<Config> UpdateConfig(const std::function<common::Status(Config&)>& change);

// The data directory. The first call fixes the storage paths (default paths) when nothing fixed them yet.
std::string GetDir();

}  // namespace zelto::config
