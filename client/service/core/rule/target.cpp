#include "client/service/core/rule/target.h"

#include <algorithm>
#include <cctype>

namespace zelto::rule {

Target TargetFromText(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DIRECT") return Target::Direct;
  if (upper == "REJECT") return Target::Reject;
  return Target::Proxy;
}

std::string ToGoString(Target target) {
  return std::string(TargetText(target));
}

}  // namespace zelto::rule
