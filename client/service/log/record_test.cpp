#include "client/service/log/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/service/log/time_format.h"

namespace zelto::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(EncodeRecord, WritesTheKeysInFixedOrderOnOneLine) {
  const auto time = sys_days{2025y / January / 14d} + 23h + 30min + 500ms;
  const struct {
    std::string_view logger;
    std::string line;
  } cases[] = {
      {"", R"({"level":"warn","ts":"2025-01-15T07:30:00.500+08:00","caller":"core/dns/x.cpp:42",)"
           R"("msg":"say \"hi\"\n"})"
           "\n"},
      {"stack",
       R"({"level":"warn","ts":"2025-01-15T07:30:00.500+08:00","logger":"stack","caller":"core/dns/x.cpp:42",)"
       R"("msg":"say \"hi\"\n"})"
       "\n"},
  };
  for (const auto& c : cases) {
    const Record record{.level = Level::Warn,
                        .time = time,
                        .logger = c.logger,
                        .file = "/src/client/service/core/dns/x.cpp",
                        .line = 42,
                        .message = "say \"hi\"\n"};
    EXPECT_EQ(EncodeRecord(record), c.line);
  }
}

TEST(EncodeRecord, ReplacesInvalidUtf8SoTheLineStaysValidJson) {
  const struct {
    const char* name;
    std::string message;
    std::string decoded;
  } cases[] = {
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"sequence cut short", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"byte never valid", "\xFF", "\xEF\xBF\xBD"},
      {"valid multi-byte text", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"control characters", std::string("tab\there\x01\0end", 14), std::string("tab\there\x01\0end", 14)},
  };
  for (const auto& c : cases) {
    const std::string line = EncodeRecord(
        {.level = Level::Info, .time = {}, .logger = "", .file = "a.cpp", .line = 1, .message = c.message});
    ASSERT_TRUE(line.ends_with("}\n")) << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    // parse() rejects invalid UTF-8, so this also proves the line is valid.
    const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << line;
    EXPECT_EQ(parsed["msg"].get<std::string>(), c.decoded) << c.name;
  }
}

TEST(FormatRecordTime, WritesTheTimeInUtcPlusEight) {
  const struct {
    system_clock::time_point utc;
    const char* text;
  } cases[] = {
      {sys_days{2025y / January / 14d} + 23h + 59min + 59s + 999ms, "2025-01-15T07:59:59.999+08:00"},
      {sys_days{2024y / December / 31d} + 16h, "2025-01-01T00:00:00.000+08:00"},
      {sys_days{2024y / February / 28d} + 16h + 999us, "2024-02-29T00:00:00.000+08:00"},
      {sys_days{2024y / March / 1d} + 1h + 2min + 3s + 4ms, "2024-03-01T09:02:03.004+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRecordTime(c.utc), c.text);
}

TEST(CallerText, ShowsThePathFromTheFirstSourceRootElseTheBaseName) {
  const struct {
    const char* file;
    std::uint_least32_t line;
    const char* caller;
  } cases[] = {
      {"/src/client/service/core/dns/x.cpp", 12, "core/dns/x.cpp:12"},
      {"/src/client/service/common/storage.cpp", 7, "storage.cpp:7"},
      {"/src/cmd/tool/core/a.cpp", 3, "core/a.cpp:3"},  // core is looked for before cmd
      {"/src/cmd/zelto-service/main.cpp", 9, "cmd/zelto-service/main.cpp:9"},
      {"/src/api/v1/sdk/z.cpp", 5, "sdk/z.cpp:5"},  // sdk is looked for before api
      {"/src/api/client.cpp", 8, "api/client.cpp:8"},
      {"/src/score/x.cpp", 2, "x.cpp:2"},  // only whole folder names count
      {"plain.cpp", 1, "plain.cpp:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerText(c.file, c.line), c.caller) << c.file;
}

}  // namespace
}  // namespace zelto::log
