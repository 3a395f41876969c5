#include "desktop/shell/log_upload/log_objects.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

#include "desktop/shell/log_upload/chat_alert.h"
#include "desktop/shell/log_upload/gzip_writer.h"

namespace zelto::desktop {
namespace {

constexpr std::time_t k2025_03_07_141502 = 1741356902;

TEST(LogObjectsTest, ObjectKeys) {
  struct Case {
    std::string_view type;
    std::time_t at;
    std::string_view id;
    std::string_view key;
  };
  const Case cases[] = {
      {"desktop", k2025_03_07_141502, "1a2b3c4d", "service-logs/2025/03/07/desktop-141502-1a2b3c4d.log.gz"},
      {"service", 0, "f-1", "service-logs/1970/01/01/service-000000-f-1.log.gz"},
      {"crash", 1767225599, "x", "service-logs/2025/12/31/crash-235959-x.log.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(object_key(c.type, c.at, c.id), c.key);
}

TEST(LogObjectsTest, RandomIdsDifferWithinOneSecond) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    const std::string id = random_object_id();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    keys.insert(object_key("system", k2025_03_07_141502, id));
  }
  EXPECT_EQ(keys.size(), 16u);
}

TEST(LogObjectsTest, FeedbackIdForm) {
  EXPECT_TRUE(is_valid_feedback_id("3f2a9c1e-7b4d-4e8a-9c0d-1e2f3a4b5c6d"));
  EXPECT_TRUE(is_valid_feedback_id(std::string(64, 'a')));
  for (std::string_view bad : {"", "../x", "a/b", "a b", "a?b", "ä", "a_b"}) {
    EXPECT_FALSE(is_valid_feedback_id(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_feedback_id(std::string(65, 'a')));
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int code;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  } while (code == Z_OK);
  EXPECT_EQ(code, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

TEST(LogObjectsTest, GzipBareHeaderAndRoundTrip) {
  GzipWriter gzip;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  for (std::size_t at = 0; at < text.size(); at += 777) ASSERT_FALSE(gzip.write(text.substr(at, 777)));
  ASSERT_FALSE(gzip.finish());
  const std::string& data = gzip.data();
  // ID1 ID2, CM deflate, FLG none (no name, comment, extra, header CRC), MTIME 0, XFL 0 (level 6).
  ASSERT_GE(data.size(), 18u);
  EXPECT_EQ(data.substr(0, 9), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00", 9));
  EXPECT_EQ(gunzip(data), text);
  EXPECT_EQ(gzip.input_size(), text.size());
}

TEST(LogObjectsTest, EmptyTextIsNotStored) {
  const std::atomic<bool> not_cancelled{false};
  auto outcome = upload_log_to_s3("crash", LogText(), std::nullopt, "http://127.0.0.1:9", not_cancelled);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "crash log is empty, skipping");
}

TEST(ChatAlertTest, MessageWithEveryField) {
  UploadLogParams params;
  params.reason = "service_connection_timeout";
  params.email = "a<b>&c@example.com";
  params.platform = "linux";
  params.version = "0.3.18";
  params.failure_duration_ms = -5;
  params.feedback_id = "f-1";
  const std::vector<UploadedFile> files = {
      {"service", "service-logs/2025/03/07/service-141502-f-1.log.gz", 2048, 1000},
      {"system", "service-logs/2025/03/07/system-141503-f-1.log.gz", 3071, 30},
  };
  EXPECT_EQ(
      build_slack_message(params, files, "https://b.example", 1741356902).dump(),
      R"({"text":":warning: Zelto Service Log Report","attachments":[{"color":"#ff6b6b","title":"Service Issue Reported",)"
      R"("text":"A user reported an issue: service_connection_timeout","fields":[)"
      R"({"title":"Reason","value":"service_connection_timeout","short":false},)"
      R"({"title":"Log Files","value":"<https://b.example/service-logs/2025/03/07/service-141502-f-1.log.gz|service> | )"
      R"(<https://b.example/service-logs/2025/03/07/system-141503-f-1.log.gz|system>","short":false},)"
      R"({"title":"User","value":"a&lt;b&gt;&amp;c@example.com","short":true},)"
      R"({"title":"Platform","value":"linux","short":true},)"
      R"({"title":"Version","value":"0.3.18","short":true},)"
      R"({"title":"Duration","value":"-5ms","short":true},)"
      R"({"title":"Feedback ID","value":"`f-1`","short":true},)"
      R"({"title":"Log Sizes","value":"2 files, 4 KB original, 1 KB compressed","short":true}],"ts":1741356902}]})");
}

TEST(ChatAlertTest, OnlyReasonGivesThreeFields) {
  UploadLogParams params;
  params.reason = "<!channel> & more";
  const auto message = build_slack_message(params, {{"desktop", "k", 1023, 10}}, "https://b", 7);
  const auto& attachment = message["attachments"][0];
  ASSERT_EQ(attachment["fields"].size(), 3u);
  EXPECT_EQ(attachment["fields"][0]["value"], "&lt;!channel&gt; &amp; more");
  EXPECT_EQ(attachment["fields"][2]["value"], "1 files, 0 KB original, 0 KB compressed");
  EXPECT_EQ(attachment["text"], "A user reported an issue: &lt;!channel&gt; &amp; more");
}

}  // namespace
}  // namespace zelto::desktop
