// The routing decision for one query: through the tunnel, over the physical interface, or refused. The DNS
// manager routes names by the same values (its RouteTarget).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "client/service/common/enum_names.h"

namespace zelto::rule {

// The numbers are those of the DNS manager's route values: 0 DIRECT, 1 PROXY, 2 REJECT.
enum class Target : int { Direct = 0, Proxy = 1, Reject = 2 };

inline constexpr std::array<std::string_view, 3> kTargetNames{"DIRECT", "PROXY", "REJECT"};
static_assert(kTargetNames.size() == common::EnumCount<Target::Reject>);

// "PROXY", "DIRECT" or "REJECT", and "UNKNOWN" for any other value.
constexpr std::string_view TargetText(Target target) {
  return common::EnumEntry(kTargetNames, target, "UNKNOWN");
}

// The target a rule text names: the upper-cased text "DIRECT" or "REJECT", anything else (empty included)
// is PROXY.
Target TargetFromText(std::string_view text);

// The text form for %s and %v.
std::string ToGoString(Target target);

}  // namespace zelto::rule
