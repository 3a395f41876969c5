// Text handed to the page or written to a log: always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zelto::desktop
