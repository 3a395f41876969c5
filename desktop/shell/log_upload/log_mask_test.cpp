#include "desktop/shell/log_upload/log_mask.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

struct MaskCase {
  const char* name;
  std::string input;
  std::string expected;
};

// One row per form the logs really hold; R"(...)" keeps the backslashes as they stand in the file.
const MaskCase kCases[] = {
    {"plain member, rest of line kept", R"({"token":"abc","user":"u"})", R"({"token":"***","user":"u"})"},
    {"password and secret", R"("password":"p4ss" "secret":"s3")", R"("password":"***" "secret":"***")"},
    {"empty value", R"({"token":""})", R"({"token":"***"})"},
    {"escaped quote inside a value", R"({"token":"a\"b","n":1})", R"({"token":"***","n":1})"},
    {"backslash ending a value", R"({"secret":"a\\","n":1})", R"({"secret":"***","n":1})"},
    {"no closing quote: to the end of the line", R"({"token":"abc)", R"({"token":"***)"},
    {"blanks around the colon", R"({"token" : "abc", "password":  "x"})",
     R"({"token" : "***", "password":  "***"})"},
    {"cloud API members", R"({"accessToken":"ey.J","refreshToken":"r1","verificationCode":"123456"})",
     R"({"accessToken":"***","refreshToken":"***","verificationCode":"***"})"},
    {"escaped inside msg", R"({"level":"info","msg":"login {\"token\":\"abc\",\"email\":\"e@x\"}"})",
     R"({"level":"info","msg":"login {\"token\":\"***\",\"email\":\"e@x\"}"})"},
    {"escaped, with an escaped quote in the value", R"({"msg":"req {\"accessToken\":\"a\\\"b\",\"n\":1}"})",
     R"({"msg":"req {\"accessToken\":\"***\",\"n\":1}"})"},
    {"escaped, value running into the end of msg", R"({"msg":"x \"secret\":\"abc","ts":1})",
     R"({"msg":"x \"secret\":\"***","ts":1})"},
    {"escaped with a blank", R"({"msg":"{\"password\": \"pw\"}"})", R"({"msg":"{\"password\": \"***\"}"})"},
    {"bearer token keeps the rest", "Authorization: Bearer a.b-c_d rest", "Authorization: Bearer *** rest"},
    {"bearer token at a quote", R"("h":"Authorization: Bearer eyJ0+/=="})",
     R"("h":"Authorization: Bearer ***"})"},
    {"bearer token before a backslash", R"(Authorization: Bearer tok\"x)", R"(Authorization: Bearer ***\"x)"},
    {"empty bearer token", "Authorization: Bearer ", "Authorization: Bearer ***"},
    {"basic credentials", "Authorization: Basic dXNlcjpwYXNz end", "Authorization: Basic *** end"},
    {"tunnel token header", "X-J6-Token: abc.def~1 x", "X-J6-Token: *** x"},
    {"URL user part", "dial j6wss://alice:pw@node.example:443/j6v3?addrs=1.2.3.4",
     "dial j6wss://***@node.example:443/j6v3?addrs=1.2.3.4"},
    {"URL without user part untouched", "GET https://api.example/v1?a=b@c",
     "GET https://api.example/v1?a=b@c"},
    {"e-mail address untouched", R"({"email":"user@example.com"})", R"({"email":"user@example.com"})"},
    {"markers are case-sensitive", R"({"Token":"abc"} authorization: bearer x)",
     R"({"Token":"abc"} authorization: bearer x)"},
    {"two on one line", R"({"token":"a"} {"token":"b"})", R"({"token":"***"} {"token":"***"})"},
    {"other keys ending in token untouched", R"({"j6token":"v","tokenType":"bearer"})",
     R"({"j6token":"v","tokenType":"bearer"})"},
};

TEST(LogMaskTest, Table) {
  for (const auto& c : kCases) EXPECT_EQ(mask_line(c.input), c.expected) << c.name;
}

TEST(LogMaskTest, ValuesNeverRunPastTheLine) {
  EXPECT_EQ(mask_secrets("{\"token\":\"abc\nnext \"line\"\n"), "{\"token\":\"***\nnext \"line\"\n");
  EXPECT_EQ(mask_secrets("a\n\nb"), "a\n\nb");
}

}  // namespace
}  // namespace zelto::desktop
