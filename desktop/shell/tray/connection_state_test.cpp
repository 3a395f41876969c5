/*
 * Checks the two pure steps behind the tray's connection tooltip. The first reads the VPN state
 * out of a service status body. The second turns a locale and a state into the text that is shown.
 */
#include "desktop/shell/tray/connection_state.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

// A state comes back only when code is 0, data is an object holding a string state, and nothing
// follows the JSON. A failing code, a non-string state, null or missing data, trailing text,
// non-JSON and an empty body all give none.
TEST(ConnectionStateTest, ReadsTheStateOfAStatusAnswerOnly) {
  const struct {
    const char* body;
    std::optional<std::string> state;
  } cases[] = {
      {R"({"code":0,"message":"ok","data":{"state":"connected","running":true}})", "connected"},
      {R"({"code":0,"message":"ok","data":{"state":"error"}})", "error"},
      {R"({"code":500,"message":"failed","data":{"state":"connected"}})", std::nullopt},
      {R"({"code":0,"message":"ok","data":{"state":1}})", std::nullopt},
      {R"({"code":0,"message":"ok","data":null})", std::nullopt},
      {R"({"code":0,"message":"ok"})", std::nullopt},
      {R"({"code":0,"message":"ok","data":{"state":"connected"}} trailing)", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vpn_state_from_status(c.body), c.state) << c.body;
}

// No answer and an unknown state both give the service-disconnected text. A locale outside the
// table gets the default wording, which here is the zh-CN text.
TEST(ConnectionStateTest, TellsTheStateInTheInterfaceLanguage) {
  const struct {
    const char* locale;
    std::optional<std::string> state;
    const char* text;
  } cases[] = {
      {"zh-CN", "connected", "已连接"},
      {"zh-TW", "disconnected", "未連線"},
      {"zh-HK", "connecting", "連接中..."},
      {"en-US", "reconnecting", "Reconnecting..."},
      {"en-GB", "error", "Connection failed, retrying..."},
      {"ja", "disconnecting", "切断中..."},
      // No answer, or a state this program does not know: never a connection state.
      {"en-AU", std::nullopt, "Service disconnected"},
      {"ja", "paused", "サービスが切断されました"},
      // A locale outside the table reads as the default one.
      {"fr", "connected", "已连接"},
  };
  // The locale is streamed so that a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(connection_text(c.locale, c.state), c.text) << c.locale;
}

}  // namespace
}  // namespace zelto::desktop
