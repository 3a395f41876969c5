// Masking of credentials in log text before it leaves the machine.
//
// Every form below keeps its marker and replaces the value after it with "***" (an empty value too):
// - JSON members "token", "password", "secret", "accessToken", "refreshToken", "verificationCode", written
//   plainly ("token":"v") or JSON-escaped inside another string, as the service log's "msg" holds them
//   (\"token\":\"v\"), with or without blanks around the colon. The value runs to its closing quote, found by
//   counting the backslashes before each quote, or to the end of the line.
// - The headers "Authorization: Bearer ", "Authorization: Basic " and "X-J6-Token: ": the value is the run of
//   token characters (letters, digits, - . _ ~ + / =) after the marker.
// - The user part of a URL ("j6wss://user:pass@host" -> "j6wss://***@host").
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop {

// Masks one line (without its line feed); values never run past the end of the line.
std::string mask_line(std::string_view line);

// Masks a whole text line by line.
std::string mask_secrets(std::string_view text);

}  // namespace zelto::desktop
