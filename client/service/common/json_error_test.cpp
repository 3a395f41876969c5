#include "client/service/common/json_error.h"

#include <gtest/gtest.h>

namespace zelto::common {
namespace {

TEST(JSONErrorWithoutInput, KeepsTheFailureAndDropsTheQuotedInput) {
  const char* bodies[] = {R"({"code":"123456",)", R"({"accessToken":"secret.token.x" oops})", "{\"a\":1"};
  for (const char* body : bodies) {
    try {
      (void)nlohmann::json::parse(body);
      FAIL() << body;
    } catch (const nlohmann::json::exception& e) {
      const std::string text = JSONErrorWithoutInput(e);
      EXPECT_NE(text.find("parse error"), std::string::npos) << text;
      EXPECT_EQ(text.find("123456"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zelto::common
