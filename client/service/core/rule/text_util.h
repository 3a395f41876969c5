// Small text helpers shared by the rule modules.
#pragma once

#include <string>
#include <string_view>

namespace zelto::rule {

// Without the white space at both ends.
std::string_view TrimSpace(std::string_view text);

// ASCII letters lower-cased; other bytes unchanged.
std::string ToLower(std::string_view text);

}  // namespace zelto::rule
