#include "cmd/zelto-service/sentry_client.h"

#include <gtest/gtest.h>

namespace zelto::cmd {
namespace {

TEST(SentryDsnTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* dsn;
    bool ok;
    const char* envelope_url;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.org/42", true,
       "https://o1.ingest.example.org/api/42/envelope/"},
      {"http://key@127.0.0.1:9123/7", true, "http://127.0.0.1:9123/api/7/envelope/"},
      {"http://key@ingest.example.org/7", false, ""},
      {"https://ingest.example.org/7", false, ""},
      {"https://key@ingest.example.org/", false, ""},
      {"not a dsn", false, ""},
  };
  for (const Case& c : cases) {
    auto dsn = ParseSentryDsn(c.dsn);
    EXPECT_EQ(dsn.ok(), c.ok) << c.dsn;
    if (dsn.ok()) {
      EXPECT_EQ(dsn->EnvelopeURL(), c.envelope_url);
    }
  }
}

TEST(SentryEventTest, ScopeStaysLocalAndAbsolutePathsAreEmptied) {
  SentryClient client(*ParseSentryDsn("http://key@127.0.0.1:9/1"), {"production", "zelto-service@1", "t/1"});
  client.SetTag("os", "linux");
  client.SetUser("device-1");
  SentryScope scope;
  scope.level = "fatal";
  scope.tags = {{"crash_type", "panic"}};
  nlohmann::json exception = {
      {"type", "E"},
      {"value", "v"},
      {"stacktrace", {{"frames", {{{"function", "f"}, {"abs_path", "/src/a.cpp"}, {"lineno", 3}}}}}}};
  const nlohmann::json event = client.BuildEvent({{"exception", {{"values", {exception}}}}}, scope);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["tags"]["os"], "linux");
  EXPECT_EQ(event["tags"]["crash_type"], "panic");
  EXPECT_EQ(event["user"]["id"], "device-1");
  const nlohmann::json& frame = event["exception"]["values"][0]["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["abs_path"], "");
  EXPECT_EQ(frame["function"], "f");
  EXPECT_EQ(frame["lineno"], 3);

  const nlohmann::json plain = client.BuildEvent({{"message", {{"formatted", "m"}}}}, {});
  EXPECT_EQ(plain["level"], "error");
  EXPECT_FALSE(plain["tags"].contains("crash_type"));
}

}  // namespace
}  // namespace zelto::cmd
