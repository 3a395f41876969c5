// The routing decision for one query: through the tunnel, over the physical interface, or refused.
#pragma once

#include <string>
#include <string_view>

namespace zelto::rule {

enum class Target { Proxy, Direct, Reject };

// "PROXY", "DIRECT" or "REJECT".
std::string_view TargetText(Target target);

// The target a rule text names: the upper-cased text "DIRECT" or "REJECT", anything else (empty included)
// is PROXY.
Target TargetFromText(std::string_view text);

// The text form for %s and %v.
std::string ToGoString(Target target);

}  // namespace zelto::rule
