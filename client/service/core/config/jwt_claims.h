// The claims of the cloud API's access token (a JWT): only its middle part is read; neither the signature
// nor the expiry is checked here (the cloud does both).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/config/go_json.h"

namespace zelto::config {

struct J6TokenClaims {
  std::uint64_t UserID = 0;  // "user_id"
  std::string DeviceID;      // "device_id": the device identity the token was issued to
  std::int64_t Exp = 0;      // "exp"
  bool operator==(const J6TokenClaims&) const = default;
};

template <class Json>
void from_json(const Json& j, J6TokenClaims& claims) {
  if (!detail::IsRecord(j, "J6TokenClaims")) return;
  detail::DecodeMember(j, "user_id", claims.UserID);
  detail::DecodeMember(j, "device_id", claims.DeviceID);
  detail::DecodeMember(j, "exp", claims.Exp);
}

std::string ToGoString(const J6TokenClaims& claims);

// "invalid JWT format: expected 3 parts, got %d"; "failed to decode JWT payload: %w" (neither unpadded
// URL-safe nor padded standard Base64); "failed to parse JWT claims: %w". No error text holds the token.
common::Result<J6TokenClaims> ParseJ6TokenClaims(std::string_view token);

}  // namespace zelto::config
