#include "client/service/common/secret_masking.h"

#include <gtest/gtest.h>

#include <string>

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
      {"a://b://u:p@h/ then git+ssh://me@host", "a://b://h/ then git+ssh://host"},
      {"1://u@h and ://u@h keep theirs", "1://u@h and ://u@h keep theirs"},
      {"?SIGNATURE=s#f;Key=k&sig=x password=p xtoken=t",
       "?SIGNATURE=[Filtered]#f;Key=[Filtered]&sig=[Filtered] password=[Filtered] xtoken=t"},
      {"a@b.cd9 x@y@b.example e@f.g", "[email]9 x@[email] e@f.g"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
  // Masked text may quote a long outside text: read in one pass, it costs no stack.
  for (const std::string& word :
       {std::string(100'000, 'a'), "https://" + std::string(100'000, 'u') + "@h",
        "token=" + std::string(100'000, 't'), std::string(100'000, 'm') + "@x.test"}) {
    EXPECT_LT(MaskSecrets(word).size(), word.size() + 16);
  }
}

}  // namespace
}  // namespace zelto::common
