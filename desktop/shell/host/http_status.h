// Status lines as the shell writes them: "405 Method Not Allowed", "599 <unknown status code>".
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop {

// The standard reason phrase of an HTTP status code, empty when the code has none.
std::string_view http_reason_phrase(long code);

// The code, a blank and its reason phrase, or "<unknown status code>" in place of a missing phrase.
std::string http_status_text(long code);

}  // namespace zelto::desktop
