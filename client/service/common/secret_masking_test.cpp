#include "client/service/common/secret_masking.h"

#include <gtest/gtest.h>

namespace zelto::common {
namespace {

TEST(MaskSecrets, RemovesCredentialsTokensAndEmails) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"dial wss://user:pass@tunnel.example.org/x failed", "dial wss://tunnel.example.org/x failed"},
      {"GET /api?token=abc123&x=1", "GET /api?token=[Filtered]&x=1"},
      {"access_token=zzz", "access_token=[Filtered]"},
      {"mail bob.smith@example.com now", "mail [email] now"},
      {"plain text stays", "plain text stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelto::common
