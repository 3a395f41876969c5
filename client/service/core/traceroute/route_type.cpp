/*
 * Route types rest on two fixed tables. One maps a key to its display name and quality, found by a
 * linear scan. The other maps each key to textual address prefixes, which ClassifyHopIP tries in
 * table order. A key missing from the name table reads as "Unknown" with quality 1.
 */
#include "client/service/core/traceroute/route_type.h"

#include <array>

namespace zelto::traceroute {
namespace {

struct RouteTypeName {
  std::string_view key;
  std::string_view display;
  int quality;
};

constexpr std::array<RouteTypeName, 10> kRouteTypeNames{{
    {"cn2_gia", "CN2 GIA", 5},
    {"cmin2", "CMIN2", 5},
    {"as9929", "AS9929 (CU Premium)", 5},
    {"as4837", "AS4837 (CU VIP)", 4},
    {"cmi", "CMI", 4},
    {"ntt", "NTT", 3},
    {"telia", "Telia", 3},
    {"cogent", "Cogent", 2},
    {"163", "163 Backbone", 2},
    {"cmnet", "CMNET", 2},
}};

const RouteTypeName* FindName(std::string_view key) {
  for (const auto& name : kRouteTypeNames) {
    if (name.key == key) return &name;
  }
  return nullptr;
}

}  // namespace

std::string RouteType::DisplayName() const {
  const RouteTypeName* name = FindName(key_);
  return name != nullptr ? std::string(name->display) : "Unknown";
}

int RouteType::Quality() const {
  const RouteTypeName* name = FindName(key_);
  return name != nullptr ? name->quality : 1;
}

const std::vector<routeTypeInfo>& routeTypeTable() {
  // Built once on the first call; a function-local static is initialised thread-safely and the
  // reference stays valid for the program's life.
  static const std::vector<routeTypeInfo> table{
      {RouteType("cn2_gia"), {"59.43."}},
      {RouteType("cmin2"), {"58."}},
      {RouteType("as9929"), {"218.105.", "210.51."}},
      {RouteType("as4837"), {"219.158."}},
      {RouteType("cmi"), {"223.120.", "223.118."}},
      {RouteType("ntt"), {"129.250."}},
      {RouteType("telia"), {"62.115.", "80.91."}},
      {RouteType("cogent"), {"154.54."}},
      {RouteType("163"), {"202.97."}},
      {RouteType("cmnet"), {"211.136.", "211.137.", "211.138.", "211.139."}},
  };
  return table;
}

RouteType ClassifyHopIP(std::string_view ip) {
  for (const auto& entry : routeTypeTable()) {
    for (const auto& prefix : entry.Prefixes) {
      if (ip.starts_with(prefix)) return entry.Type;
    }
  }
  return kRouteUnknown;
}

}  // namespace zelto::traceroute
