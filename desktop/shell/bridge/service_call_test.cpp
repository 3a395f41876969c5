/*
 * Tests the strict envelope parser against a table of bodies, the status-line text, and that an
 * unreachable port yields a failure text naming the action.
 */
#include "desktop/shell/bridge/service_call.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/shell/host/http_status.h"

namespace zelto::desktop {
namespace {

TEST(ServiceCallTest, AnswerParserTable) {
  // `ok` says whether parsing must succeed; `code` and `message` are compared only when it does,
  // so the nullptr messages in failing rows are never read.
  struct Case {
    const char* body;
    bool ok;
    std::int32_t code;
    const char* message;
  };
  // The rows pin the edges: 2147483647 and -2147483648 pass while 2147483648 fails, integral
  // floats such as 0.0 fail, and a repeated key fails whether it is a required key or `data`.
  const Case cases[] = {
      {R"({"code":0,"message":"VPN stop request accepted","data":{"accepted":true}})"
       "\n",
       true, 0, "VPN stop request accepted"},
      {R"({"code":400,"message":"Unsupported action","data":null})", true, 400, "Unsupported action"},
      {R"({"message":"m","code":-7})", true, -7, "m"},  // data absent
      {R"({"code":0,"message":"m","request_id":"x"})"
       " \t\r\n",
       true, 0, "m"},  // extra key, white space
      {R"({"code":2147483647,"message":""})", true, 2147483647, ""},
      {R"({"code":-2147483648,"message":""})", true, -2147483648, ""},
      {R"({"code":0})", false, 0, nullptr},  // message required
      {R"({"code":0,"message":null})", false, 0, nullptr},
      {R"({"code":0.0,"message":"m"})", false, 0, nullptr},
      {R"({"code":1e2,"message":"m"})", false, 0, nullptr},
      {R"({"code":"0","message":"m"})", false, 0, nullptr},
      {R"({"code":null,"message":"m"})", false, 0, nullptr},
      {R"({"code":4294967296,"message":"m"})", false, 0, nullptr},
      {R"({"code":2147483648,"message":"m"})", false, 0, nullptr},
      {R"({"message":"m"})", false, 0, nullptr},
      {R"({"code":0,"code":1,"message":"m"})", false, 0, nullptr},  // duplicate key
      {R"({"code":0,"message":"m","data":1,"data":2})", false, 0, nullptr},
      {R"({"code":0,"message":"m"}x)", false, 0, nullptr},  // trailing text
      {R"({"code":0,"message":"m"}{})", false, 0, nullptr},
      {R"([0,"m"])", false, 0, nullptr},
      {"Method not allowed", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto result = parse_service_response(c.body);
    // ASSERT ends the test at the first body whose outcome differs. The streamed body names which
    // row it was.
    ASSERT_EQ(std::holds_alternative<ServiceResponse>(result), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(std::get<ServiceResponse>(result).code, c.code) << c.body;
      EXPECT_EQ(std::get<ServiceResponse>(result).message, c.message) << c.body;
    } else {
      // Failing rows only require some error text; the exact wording is not pinned here.
      EXPECT_FALSE(std::get<std::string>(result).empty()) << c.body;
    }
  }
}

TEST(ServiceCallTest, StatusText) {
  EXPECT_EQ(http_status_text(405), "405 Method Not Allowed");
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(ServiceCallTest, RefusedConnectionIsAFailureText) {
  // Port 9 (discard) on loopback is not served here; the text names the action and the client's error.
  ServiceListenerCheck listener(geteuid());
  // The third argument replaces the default base address, so the call goes to port 9 instead of
  // the service.
  auto result = call_service_action("stop", listener, "http://127.0.0.1:9");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("Failed to call action stop: "))
      << std::get<std::string>(result);
}

}  // namespace
}  // namespace zelto::desktop
