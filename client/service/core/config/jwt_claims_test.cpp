#include "client/service/core/config/jwt_claims.h"

#include <gtest/gtest.h>

#include <optional>

namespace zelto::config {
namespace {

// Payloads made with Python's base64 module of {"user_id":42,"device_id":"d>>?","exp":1}, whose encoding
// differs between the two alphabets.
constexpr const char* kURLSafeUnpadded = "eyJ1c2VyX2lkIjo0MiwiZGV2aWNlX2lkIjoiZD4-PyIsImV4cCI6MX0";
constexpr const char* kStandardPadded = "eyJ1c2VyX2lkIjo0MiwiZGV2aWNlX2lkIjoiZD4+PyIsImV4cCI6MX0=";

std::string Token(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + std::string(payload) + ".sig";
}

TEST(ParseJ6TokenClaims, Table) {
  const J6TokenClaims expected{.UserID = 42, .DeviceID = "d>>?", .Exp = 1};
  struct Case {
    std::string token;
    std::optional<J6TokenClaims> claims;  // else: the error
    std::string error;                    // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"a.b", std::nullopt, "invalid JWT format: expected 3 parts, got 2"},
      {"a.b.c.d", std::nullopt, "invalid JWT format: expected 3 parts, got 4"},
      {"", std::nullopt, "invalid JWT format: expected 3 parts, got 1"},
      // exp = 1 lies in the past: nothing here looks at it, nor at the signature.
      {Token(kURLSafeUnpadded), expected, ""},
      {Token(kStandardPadded), expected, ""},
      {Token("eyJ1c2VyX2lkIjo0MiwiZGV2aWNlX2lkIjoiZD4-PyIsImV4cCI6MX0="), std::nullopt,
       "failed to decode JWT payload: "},  // URL-safe alphabet with padding: neither form
      {Token("e30*"), std::nullopt, "failed to decode JWT payload: illegal base64 data at input byte 3"},
      {Token("W3sidXNlcl9pZCI6MX1d"), std::nullopt, "failed to parse JWT claims: "},  // [{"user_id":1}]
      {Token("InRleHQi"), std::nullopt, "failed to parse JWT claims: "},              // "text"
      {Token("eyJ1c2VyX2lk"), std::nullopt, "failed to parse JWT claims: "},          // {"user_id
      {Token("eyJ1c2VyX2lkIjotMX0"), std::nullopt, "failed to parse JWT claims: "},   // {"user_id":-1}
      {Token("eyJvdGhlciI6dHJ1ZX0"), J6TokenClaims{}, ""},                            // {"other":true}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto parsed = ParseJ6TokenClaims(c.token);
    if (c.claims) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      EXPECT_EQ(*parsed, *c.claims);
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(parsed.error().Message().starts_with(c.error)) << parsed.error().Message();
      EXPECT_GT(parsed.error().Message().size(), c.error.size());
    } else {
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelto::config
