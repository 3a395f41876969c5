// Backbone route types: which network a hop's address belongs to, how good that network is, and the
// route a whole trace took.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelto::traceroute {

// A route-type key ("cn2_gia", "163", ...); any text outside the table reads as "unknown".
class RouteType {
 public:
  RouteType() = default;
  explicit RouteType(std::string key) : key_(std::move(key)) {}
  const std::string& Key() const { return key_; }
  bool Empty() const { return key_.empty(); }
  std::string DisplayName() const;
  int Quality() const;
  bool operator==(const RouteType&) const = default;

 private:
  std::string key_;
};

inline const RouteType kRouteUnknown{"unknown"};

struct routeTypeInfo {
  RouteType Type;
  std::vector<std::string> Prefixes;
};

// The ten entries in their fixed order; the first with a prefix that begins an address names its type.
const std::vector<routeTypeInfo>& routeTypeTable();

// The route type of a hop address, "unknown" when no prefix matches.
RouteType ClassifyHopIP(std::string_view ip);

}  // namespace zelto::traceroute
