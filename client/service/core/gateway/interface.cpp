/*
 * Renders an optional interface as the record text used in log lines, and recognises tunnel device
 * names with a prefix match that ignores case.
 */
#include "client/service/core/gateway/interface.h"

#include <array>
#include <cctype>
#include <string_view>

#include "client/service/common/format.h"

namespace zelto::gateway {

std::string ToGoString(const std::optional<Interface>& primary) {
  if (!primary) return "<nil>";
  return common::Sprintf("&{Index:%d IP:%s Name:%s Gateway:%s}", primary->Index, primary->IP, primary->Name,
                         primary->Gateway);
}

bool isOurVPNDevice(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"wintun", "utun", "tun", "tap", "wg", "zt"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : kPrefixes) {
    // substr clamps to the name's length, so "w" is compared as "w" against "wg" and fails;
    // "my-wg0" fails because only the start of the name is checked.
    if (std::string_view(lower).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace zelto::gateway
