#include "client/service/core/config/tunnel_url.h"

#include <gtest/gtest.h>

#include "client/service/common/format.h"
#include "client/service/core/config/simple_tunnel.h"

namespace zelto::config {
namespace {

TEST(ValidateSimpleTunnelURL, Table) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"J6WSS://u@h.example?addrs=1.2.3.4", nullptr},
      {"j6wss://h.example:443/p?addrs=1.2.3.4:443,5.6.7.8:443", nullptr},
      {"j6wss://[2001:db8::1]?addrs=1.2.3.4", nullptr},
      // As the web interface writes them: raw brackets in the query, a percent-encoded token.
      {"j6wss://t%2Bk%3D@h.example?addrs=[2001:db8::1]:443,192.0.2.1:443&anonymity=1", nullptr},
      {"wss://h.example?addrs=1.2.3.4", "unsupported protocol: wss (expected j6wss)"},
      {"WSS://h.example?addrs=1.2.3.4", "unsupported protocol: wss (expected j6wss)"},
      {"h.example/p?addrs=1.2.3.4", "unsupported protocol:  (expected j6wss)"},
      {"j6wss://h.example:port?addrs=1.2.3.4", "invalid port after host"},
      {"j6wss:word", "domain is required"},
      {"j6wss://:443?addrs=1.2.3.4", "domain is required"},
      {"j6wss://h.example", "addrs parameter is required"},
      {"j6wss://h.example?addrs=", "addrs parameter is required"},
      {"j6wss://h.example?other=1&addrs", "addrs parameter is required"},
      {"j6wss://h.example?addrs=&addrs=1.2.3.4", "addrs parameter is required"},  // the first value counts
      // An empty query before a fragment (Boost.URL's parameter view reads past it).
      {"j6wss://h?#x", "addrs parameter is required"},
      {"j6wss://h?addrs=192.0.2.1#x", nullptr},
      // Saved only as the dialler reads it: an address list, a host name without ":" and not empty.
      {"j6wss://h/?addrs=,%20,", "addrs parameter is required"},
      {"j6wss://h/?addrs=+", "addrs parameter is required"},
      {"j6wss://a!b/?addrs=192.0.2.1", nullptr},
      {"j6wss://%3Ah/?addrs=192.0.2.1", "invalid URL escape \"%3A\""},
      {"j6wss://h%00/?addrs=192.0.2.1", "invalid URL escape \"%00\""},
      {"j6wss://a:b:443/?addrs=192.0.2.1", "invalid port after host"},
      {"j6wss://h%C3%A9.example/?addrs=192.0.2.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const common::Status status = ValidateSimpleTunnelURL(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().Message(), c.error);
    }
  }
}

TEST(ValidateSimpleTunnelURL, ParserErrorDoesNotRepeatTheURL) {
  const common::Status status = ValidateSimpleTunnelURL("j6wss://secret-user@h.example:port?addrs=1");
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().Message().empty());
  EXPECT_EQ(status.error().Message().find("secret"), std::string::npos) << status.error().Message();
}

TEST(MaskTokenInURL, Table) {
  const std::string user40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  struct Case {
    std::string url;
    std::string masked;
  };
  const Case cases[] = {
      {"j6wss://" + user40 + ":pw@h.example/p?addrs=1.2.3.4:443",
       "j6wss://abc%2A%2A%2A@h.example/p?addrs=1.2.3.4:443"},
      {"j6wss://abcd@h.example?addrs=1", "j6wss://abc%2A%2A%2A@h.example?addrs=1"},
      {"j6wss://abc@h.example?addrs=1", "j6wss://%2A%2A%2A@h.example?addrs=1"},
      {"j6wss://:pw@h.example?addrs=1", "j6wss://%2A%2A%2A@h.example?addrs=1"},
      {"j6wss://a%40bcdef@h.example?addrs=1", "j6wss://a%40b%2A%2A%2A@h.example?addrs=1"},
      {"j6wss://h.example:443/p?addrs=1.2.3.4:443", "j6wss://h.example:443/p?addrs=1.2.3.4:443"},
      // Not parsable: the whole user part goes.
      {"j6wss://" + user40 + ":pw@h.example:port?addrs=1", "j6wss://***@h.example:port?addrs=1"},
      {"j6wss://us%zzer@h.example?addrs=1", "j6wss://***@h.example?addrs=1"},
      {"us er:pw@h.example", "***@h.example"},
      {"j6wss://h.example:port?addrs=1", "j6wss://h.example:port?addrs=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskTokenInURL(c.url), c.masked);
  }
}

TEST(SimpleTunnel, PrintsWithMaskedURL) {
  const SimpleTunnel tunnel{.ID = "0a1b2c3d", .Name = "home", .URL = "j6wss://secret-user@h?addrs=1"};
  EXPECT_EQ(common::Sprintf("%v", tunnel), "{0a1b2c3d home j6wss://sec%2A%2A%2A@h?addrs=1}");
}

}  // namespace
}  // namespace zelto::config
