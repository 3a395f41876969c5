#include "client/service/core/rule/target.h"

#include <algorithm>
#include <cctype>

namespace zelto::rule {

std::string_view TargetText(Target target) {
  switch (target) {
    case Target::Direct:
      return "DIRECT";
    case Target::Reject:
      return "REJECT";
    case Target::Proxy:
      break;
  }
  return "PROXY";
}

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
