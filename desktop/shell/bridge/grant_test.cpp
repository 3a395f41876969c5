/*
 * Checks the grant table's size and a sample of granted and refused pairs. It also takes the http
 * scope and the external scheme rules through edge cases, and checks how to_valid_utf8 replaces
 * broken byte sequences.
 */
#include "desktop/shell/bridge/grant.h"

#include <gtest/gtest.h>

#include "desktop/shell/bridge/http_plugin.h"
#include "desktop/shell/host/utf8_text.h"

namespace zelto::desktop::grant {
namespace {

TEST(GrantTest, TableHoldsTheGrantedCommandsOnly) {
  // 123 is the sum of all twenty rows, so any change to the table must change this number.
  EXPECT_EQ(granted_count(), 123u);
  EXPECT_TRUE(is_granted("http", "fetch"));
  EXPECT_TRUE(is_granted("clipboard-manager", "write_text"));
  EXPECT_FALSE(is_granted("clipboard-manager", "read_text"));
  EXPECT_FALSE(is_granted("store", "get"));
  EXPECT_FALSE(is_granted("window", "set_size"));
  EXPECT_FALSE(is_granted("shell", "execute"));
  auto parsed = parse_plugin_command("plugin:clipboard-manager|write_text");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->plugin, "clipboard-manager");
  EXPECT_EQ(parsed->command, "write_text");
  EXPECT_FALSE(parse_plugin_command("plugin:http"));
  EXPECT_FALSE(parse_plugin_command("set_locale"));
}

TEST(GrantTest, HttpScopeOnTheParsedUrl) {
  // Each refused case fails on one rule: the https scheme, a missing port, another host, a user
  // part, or no scheme at all.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:1777/core", true},
      {"http://localhost:1777/api/exec", true},
      {"HTTP://LOCALHOST:8080/x?y=1", true},
      {"https://127.0.0.1:1777/core", false},
      {"http://127.0.0.1/core", false},  // the scope names a port
      {"http://127.0.0.2:1777/", false},
      {"http://evil.test:1777/", false},
      {"http://127.0.0.1:80@evil.test/", false},
      {"http://user:pw@127.0.0.1:1777/", false},
      {"http://user@localhost:1777/", false},
      {"http://localhost.evil.test:1777/", false},
      {"http://[::1]:1777/", false},
      {"ftp://127.0.0.1:21/", false},
      {"//127.0.0.1:1777/", false},
      {"127.0.0.1:1777/core", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(http_url_in_scope(url), allowed) << url;
}

TEST(GrantTest, ExternalUrlSchemes) {
  // Scheme matching ignores case. file, javascript and custom schemes are refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://zelto.example/help", true},
      {"http://example.com", true},
      {"mailto:a@example.com", true},
      {"tel:+123", true},
      {"HTTPS://example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"zelto://localhost/", false},
      {"/usr/bin/xterm", false},
      {"-e foo", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(external_url_allowed(url), allowed) << url;
}

TEST(GrantTest, BodyTextReplacesInvalidUtf8) {
  EXPECT_EQ(to_valid_utf8("ok 退出"), "ok 退出");
  // Each invalid sequence becomes one U+FFFD replacement character, and the valid bytes around it
  // stay as they are.
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(to_valid_utf8("\xe9\x80"), "\xef\xbf\xbd");      // cut short
  EXPECT_EQ(to_valid_utf8("\xc0\xaf"), "\xef\xbf\xbd");      // overlong
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd");  // surrogate
}

}  // namespace
}  // namespace zelto::desktop::grant
