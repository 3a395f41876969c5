/*
 * Tests read_page_call on envelopes given as JSON text with the token "t". Each wrong or missing
 * field yields the refusal text expected for it, and well-formed calls yield the command with its
 * arguments as an object.
 */
#include "desktop/shell/bridge/page_call.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

constexpr const char* kTopFrame = "calls are accepted only from the application's top frame";
constexpr const char* kInvalid = "invalid call: expected {cmd: string, args: object}";

// Whatever the page posts, a field of the wrong type is a refused call with its text, never an exception.
TEST(PageCallTest, WrongTypesAreRefusedCalls) {
  struct Case {
    const char* envelope;
    std::string refusal;
  };
  // The token is checked first: a wrong or missing token, or text that is not a JSON object, is
  // refused as not from the top frame before the message is read. Message and cmd errors share one
  // text, and only a wrongly typed args names the command.
  const Case cases[] = {
      {R"({"token":0})", kTopFrame},
      {R"({"token":null,"message":{"cmd":"get_locale"}})", kTopFrame},
      {R"({"token":["t"],"message":{"cmd":"get_locale"}})", kTopFrame},
      {R"({"token":{"t":1},"message":{"cmd":"get_locale"}})", kTopFrame},
      {R"({"token":"other","message":{"cmd":"get_locale"}})", kTopFrame},
      {R"({"message":{"cmd":"get_locale"}})", kTopFrame},
      {R"(["t"])", kTopFrame},
      {"null", kTopFrame},
      {"not json", kTopFrame},
      {R"({"token":"t"})", kInvalid},
      {R"({"token":"t","message":"get_locale"})", kInvalid},
      {R"({"token":"t","message":{"cmd":5}})", kInvalid},
      {R"({"token":"t","message":{"args":{}}})", kInvalid},
      {R"({"token":"t","message":{"cmd":"set_locale","args":[1]}})",
       "invalid args for command set_locale: expected a map"},
      {R"({"token":"t","message":{"cmd":"set_locale","args":"x"}})",
       "invalid args for command set_locale: expected a map"},
  };
  for (const Case& c : cases) {
    const auto call = read_page_call(c.envelope, "t");
    ASSERT_TRUE(std::holds_alternative<std::string>(call)) << c.envelope;
    EXPECT_EQ(std::get<std::string>(call), c.refusal) << c.envelope;
  }
}

TEST(PageCallTest, ReadsTheCommandAndItsArguments) {
  struct Case {
    const char* envelope;
    nlohmann::json args;
  };
  // A null or absent args both become an empty object, so a handler always receives an object.
  const Case cases[] = {
      {R"({"token":"t","message":{"cmd":"set_locale","args":{"locale":"en"}}})", {{"locale", "en"}}},
      {R"({"token":"t","message":{"cmd":"set_locale","args":null}})", nlohmann::json::object()},
      {R"({"token":"t","message":{"cmd":"set_locale"}})", nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    const auto call = read_page_call(c.envelope, "t");
    ASSERT_TRUE(std::holds_alternative<PageCall>(call)) << c.envelope;
    EXPECT_EQ(std::get<PageCall>(call).cmd, "set_locale");
    EXPECT_EQ(std::get<PageCall>(call).args, c.args) << c.envelope;
  }
}

}  // namespace
}  // namespace zelto::desktop
