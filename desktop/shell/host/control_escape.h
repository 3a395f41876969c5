// Writing outside text into a line-based log: control characters are escaped (\n, \r, \t, \xNN), so a value
// can never end its line and forge one of its own.
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop {

void append_control_escaped(std::string& out, std::string_view text);

inline std::string control_escaped(std::string_view text) {
  std::string out;
  append_control_escaped(out, text);
  return out;
}

}  // namespace zelto::desktop
