// Reading tunnel URLs as the web interface writes them, the address rules, and the callback slots.
#include "client/service/core/j6/tunnel_url.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "client/service/common/format.h"
#include "client/service/core/j6/proxy/dialer.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::j6 {
namespace {

using Addrs = std::vector<std::string>;

Addrs AddrsOf(std::string_view url_text) {
  auto url = ParseTunnelURL(url_text);
  EXPECT_TRUE(url) << url_text << ": " << (url ? "" : url.error().Message());
  if (!url) return {};
  return normalizeAddrs(parseAddrsFromQuery(url->QueryFirst("addrs").value_or("")));
}

TEST(TunnelURLTest, AddressListsFromTheQuery) {
  struct Case {
    std::string url;
    Addrs want;
  };
  const Case cases[] = {
      {"j6wss://h/?addrs=%20192.0.2.1%20,,%20192.0.2.2:8443%20", {"192.0.2.1:443", "192.0.2.2:8443"}},
      {"j6wss://h/?addrs=+192.0.2.1+,192.0.2.1", {"192.0.2.1:443", "192.0.2.1:443"}},
      {"j6wss://h/?addrs=2001:db8::1", {"[2001:db8::1]:443"}},
      {"j6wss://h/?addrs=[2001:db8::1]", {"[2001:db8::1]:443"}},
      {"j6wss://h/?addrs=[2001:db8::1]:8443,tunnel.test", {"[2001:db8::1]:8443", "tunnel.test:443"}},
      {"j6wss://h/?addrs=%5B2001:db8::1%5D:8443", {"[2001:db8::1]:8443"}},
      {"j6wss://h/?addrs=192.0.2.1:", {"192.0.2.1:"}},  // empty port: fails only when dialled
      {"j6wss://h/?addrs=192.0.2.1:443&addrs=192.0.2.9", {"192.0.2.1:443"}},
      {"j6wss://tok%40en@h:8443/?addrs=192.0.2.1&anonymity=1", {"192.0.2.1:443"}},
      {"j6wss://h/?addrs=", {}},
      {"j6wss://h/?addrs=%20,%20,", {}},
      {"j6wss://h/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrsOf(c.url), c.want) << c.url;
}

TEST(TunnelURLTest, PartsOfTheURL) {
  auto url = ParseTunnelURL("J6WSS://a%40b:p%3Aw@tunnel.test:8443/?addrs=[2001:db8::1]:443#x");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->UseTLS());
  EXPECT_TRUE(url->HasUser);
  EXPECT_EQ(url->User, "a@b");
  EXPECT_EQ(url->Password, "p:w");
  EXPECT_EQ(url->Host, "tunnel.test:8443");
  EXPECT_EQ(url->Hostname(), "tunnel.test");

  auto plain = ParseTunnelURL("j6ws://[2001:db8::5]:80/?addrs=x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->UseTLS());
  EXPECT_FALSE(plain->HasUser);
  EXPECT_EQ(plain->Hostname(), "2001:db8::5");

  for (const char* bad : {"j6wss://h:port/?addrs=x", "j6wss://[::1/?addrs=x", "j6wss://h\x01/", ":nothing",
                          "j6wss://us%zzer@h/?addrs=x", "j6wss://h h/?addrs=x",
                          // A host name never decodes to one holding ":" or nothing.
                          "j6wss://%3Ah/?addrs=x", "j6wss://[%3A]/?addrs=x", "j6wss://a:b:443/?addrs=x",
                          "j6wss://h%00/?addrs=x", "j6wss://[::1]]:443/?addrs=x"}) {
    EXPECT_FALSE(ParseTunnelURL(bad)) << bad;
  }
  struct Named {
    const char* url;
    const char* hostname;
  };
  for (const auto& [text, hostname] :
       {Named{"j6wss://a!b/?addrs=x", "a!b"}, Named{"j6wss://h%C3%A9.test:8443/?addrs=x", "h\xC3\xA9.test"},
        Named{"j6wss://[fe80::1%25eth0]:443/?addrs=x", "fe80::1%eth0"}}) {
    const auto named = ParseTunnelURL(text);
    ASSERT_TRUE(named) << text << ": " << named.error().Message();
    EXPECT_EQ(named->Hostname(), hostname);
  }
}

// Exactly the texts the web interface's buildTunnelUrl writes (its own tests assert the same strings), so
// the two sides agree on them.
TEST(TunnelURLTest, URLsTheInterfaceWrites) {
  struct Case {
    std::string url;
    std::string hostname;
    std::optional<std::string> user;
    Addrs addrs;
  };
  const Case cases[] = {
      {"j6wss://jp1.nodes.zelto.test?addrs=198.51.100.11:443",
       "jp1.nodes.zelto.test",
       std::nullopt,
       {"198.51.100.11:443"}},
      {"j6wss://a.test?addrs=198.51.100.1:443,203.0.113.9:8443&anonymity=1",
       "a.test",
       std::nullopt,
       {"198.51.100.1:443", "203.0.113.9:8443"}},
      {"j6wss://x%40y%3Az%2Fw@a.test?addrs=192.0.2.7:443", "a.test", "x@y:z/w", {"192.0.2.7:443"}},
      {"j6wss://a!b'c(d)e*~%25@a.test?addrs=192.0.2.7", "a.test", "a!b'c(d)e*~%", {"192.0.2.7:443"}},
  };
  for (const auto& c : cases) {
    auto url = ParseTunnelURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_TRUE(url->UseTLS()) << c.url;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.url;
    EXPECT_EQ(url->HasUser, c.user.has_value()) << c.url;
    if (c.user) {
      EXPECT_EQ(url->User, *c.user) << c.url;
    }
    EXPECT_EQ(AddrsOf(c.url), c.addrs) << c.url;
  }
}

TEST(TunnelURLTest, GetDialerRefusesURLsWithoutAddresses) {
  boost::asio::io_context io;
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"j6wss://secret-token@h:x/?addrs=192.0.2.1",
       "failed to parse tunnel URL: invalid port \":x\" after host"},
      {"j6wss://h/?addrs=,%20,", "no addrs in tunnel URL"},
      {"j6wss://%3Ah/?addrs=192.0.2.1", "failed to parse tunnel URL: invalid URL escape \"%3A\""},
      {"j6wss://h/", "no addrs in tunnel URL"},
  };
  for (const auto& c : cases) {
    auto dialer = GetDialer(io.get_executor(), c.url);
    ASSERT_FALSE(dialer) << c.url;
    EXPECT_EQ(dialer.error().Message(), c.error);
  }
}

TEST(TunnelURLTest, ParseAddrGivesADomainRecord) {
  auto v6 = parseAddr("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Type, 3);
  EXPECT_EQ(v6->Host, "2001:db8::1");
  EXPECT_EQ(v6->Port, 443);
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:70000", "192.0.2.1:+1", "a:b:1", "[a]x:1"}) {
    EXPECT_FALSE(parseAddr(bad)) << bad;
  }
  EXPECT_EQ(parseAddr("192.0.2.1").error().Message(), "address 192.0.2.1: missing port in address");
}

TEST(DialerErrorsTest, SwitchServiceErrorsThroughWrapping) {
  EXPECT_TRUE(IsSwitchServiceError(&ErrDialerNotInitialized()));
  const auto wrapped = common::Errorf("outer: %w", common::Errorf("inner: %w", ErrAllDialersFailed()));
  EXPECT_TRUE(IsSwitchServiceError(&wrapped));
  const auto closed = common::Errorf("get session failed: %w", common::Error("dialer closed"));
  EXPECT_FALSE(IsSwitchServiceError(&closed));
  // Known by kind, not by text.
  for (const char* text : {"no dialers available: really", "dialer not initialized"}) {
    const common::Error lookalike(text);
    EXPECT_FALSE(IsSwitchServiceError(&lookalike)) << text;
  }
  EXPECT_FALSE(IsSwitchServiceError(nullptr));
}

TEST(TunnelReporterTest, ReportsRunOnTheCallersThreadAndWithoutEventsAuthIsOnlyLogged) {
  log::testing::LogCapture log;
  auto events = std::make_shared<testing::RecordedTunnelEvents>();
  TunnelReporter(events).triggerMultipathStateChangeCallback(MultipathState::kNormal,
                                                             MultipathState::kRecovering);
  EXPECT_EQ(events->multipath.Seen(), std::vector<std::string>{"normal recovering"});  // already there
  EXPECT_EQ(log.Count("[j6] Triggering multipath state change callback: normal -> recovering"), 1);

  TunnelReporter().triggerAuthErrorCallback(401);
  EXPECT_EQ(log.Count("[j6] Auth error callback not set, status 401 ignored"), 1);
  EXPECT_TRUE(events->auth.Seen().empty());
}

}  // namespace
}  // namespace zelto::j6
