// The cloud API's access token, stored under "j6.token" and handed out only while its claims name this
// device. No log record or error text holds the token or any piece of it: only presence and length.
#pragma once

#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::config {

// The token when one is set in this process or stored, and its device id is this device's identity; else
// empty. A stored token is read from storage on each call until SetJ6Token sets one in this process.
std::string GetJ6Token();

// Accepts a token issued to this device: "invalid token format: %w", "device UDID not available", "token
// UDID mismatch: expected %s, got %s". Stores it first ("failed to save token: %w", which keeps the token
// set before), then makes it the process's token. The empty text clears.
common::Status SetJ6Token(std::string_view token);

// Forgets the process's token, then deletes the stored one; the deletion's result is the result.
common::Status ClearJ6Token();

}  // namespace zelto::config
