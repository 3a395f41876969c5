#include "client/service/common/loopback_host.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace zelto::common {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool IsLoopbackHost(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "[::1]"};
  return std::ranges::any_of(kLoopbackNames,
                             [name](std::string_view loopback) { return EqualIgnoringCase(name, loopback); });
}

}  // namespace zelto::common
