/*
 * Checks ArgReader's missing-key and type errors and the u32 range of maxCount. Also checks
 * read_upload_log_params on object and array input, against the error texts the page receives.
 */
#include "desktop/shell/bridge/commands_args.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

using nlohmann::json;

TEST(CommandArgsTest, TypesAreCheckedBeforeUse) {
  {
    ArgReader reader("set_locale", json::object());
    EXPECT_FALSE(reader.text("locale"));
    EXPECT_EQ(reader.error(), "command set_locale missing required key locale");
  }
  {
    ArgReader reader("set_locale", json{{"locale", 5}});
    EXPECT_FALSE(reader.text("locale"));
    EXPECT_EQ(reader.error(),
              "invalid args `locale` for command `set_locale`: invalid type: integer `5`, expected a string");
  }
  // 0 and 4294967295 are the u32 bounds. -1 and 4294967296 lie just outside them, and 1.5, "3" and
  // null have the wrong type.
  const std::pair<json, bool> counts[] = {
      {0, true},    {4294967295u, true}, {-1, false},     {4294967296ull, false},
      {1.5, false}, {"3", false},        {nullptr, false}};
  for (const auto& [value, ok] : counts) {
    ArgReader reader("get_windows_service_logs", json{{"providerName", "x"}, {"maxCount", value}});
    // providerName reads cleanly first, so failed() after the second read reflects maxCount alone.
    EXPECT_TRUE(reader.text("providerName"));
    EXPECT_EQ(reader.u32("maxCount").has_value(), ok) << value;
    EXPECT_EQ(reader.failed(), !ok) << value;
  }
}

TEST(CommandArgsTest, UploadLogParams) {
  auto read = [](const json& value) { return read_upload_log_params(value); };
  // The null email means not given, a negative duration fits i64, and the extra key "other" is
  // ignored.
  auto params = read(json{{"reason", "user_feedback_report"},
                          {"email", nullptr},
                          {"failureDurationMs", -5},
                          {"feedbackId", "f1"},
                          {"other", 1}});
  ASSERT_TRUE(std::holds_alternative<UploadLogParams>(params));
  const auto& p = std::get<UploadLogParams>(params);
  EXPECT_EQ(p.reason, "user_feedback_report");
  EXPECT_FALSE(p.email);
  EXPECT_EQ(p.failure_duration_ms, -5);
  EXPECT_EQ(p.feedback_id, "f1");
  // This is the array form: six positional fields, with null for each optional one left out.
  EXPECT_TRUE(std::holds_alternative<UploadLogParams>(
      read(json::array({nullptr, "r", nullptr, "linux", "0.3.18", nullptr}))));

  const std::pair<json, const char*> failures[] = {
      {json::object(), "missing field `reason`"},
      {json{{"reason", 1}}, "expected a string"},
      {json{{"reason", "r"}, {"failureDurationMs", 1.5}}, "expected i64"},
      {json{{"reason", "r"}, {"failureDurationMs", 9223372036854775808ull}}, "expected i64"},
      {json{{"reason", "r"}, {"email", 3}}, "expected a string"},
      {json::array({nullptr, "r"}), "expected struct UploadLogParams with 6 elements"},
      {json("text"), "expected struct UploadLogParams"},
  };
  // A substring match is used because the full texts also carry the field name or a description of
  // the value.
  for (const auto& [value, text] : failures) {
    auto result = read(value);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << value;
    EXPECT_NE(std::get<std::string>(result).find(text), std::string::npos) << std::get<std::string>(result);
  }
}

}  // namespace
}  // namespace zelto::desktop
