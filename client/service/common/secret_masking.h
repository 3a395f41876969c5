// Text that leaves the process or lands in a log that is uploaded (error reports, the service log, crash
// logs) without the secrets outside input may carry in it.
#pragma once

#include <string>
#include <string_view>

namespace zelto::common {

// Removes URL user parts, replaces the values of token-like parameters (token, access_token, auth, key,
// password, secret, sig, signature) by "[Filtered]" and e-mail addresses by "[email]".
std::string MaskSecrets(std::string_view text);

}  // namespace zelto::common
