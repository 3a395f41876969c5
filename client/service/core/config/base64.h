// Base64 decoding (RFC 4648) in the two forms a JWT part may come in. Line breaks in the input are skipped;
// any other character outside the alphabet is "illegal base64 data at input byte %d".
#pragma once

#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::config {

// Section 5 alphabet ("-", "_"), no "=" padding allowed.
common::Result<std::string> DecodeBase64RawURL(std::string_view text);
// Section 4 alphabet ("+", "/"), padded to a multiple of four characters.
common::Result<std::string> DecodeBase64Std(std::string_view text);

}  // namespace zelto::config
