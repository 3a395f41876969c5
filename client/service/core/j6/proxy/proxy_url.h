// The tunnel URL as the proxy may show it: never its user part, which is the provider token.
#pragma once

#include <string>
#include <string_view>

namespace zelto::j6 {

// The URL without its user part and "@", the scheme in lower case; a text that does not parse is returned
// as it is.
std::string sanitizeTunnelURL(std::string_view url);

// Logs at trace whether the URL carries a token, and its length only.
void logTokenPresence(std::string_view url);

}  // namespace zelto::j6
