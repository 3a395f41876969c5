#include "client/service/core/rule/ip_address.h"

#include <gtest/gtest.h>

namespace zelto::rule {
namespace {

TEST(IpAddress, CanonicalTextIsDottedDecimalOrRfc5952) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> canonical;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},                                   // IPv4-mapped is IPv4
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                      // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // a lone zero stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1%eth0", std::nullopt},  // a zone makes it a name
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalIpText(c.text), c.canonical) << c.text;
  }
}

TEST(IpPrefix, HostBitsAreClearedAndBadPrefixesRefused) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> network;
    int length;
  } cases[] = {
      {"10.0.0.1/8", "10.0.0.0", 8},
      {"192.168.1.255/32", "192.168.1.255", 32},
      {"fe80::1/10", "fe80::", 10},
      {"::ffff:10.9.0.0/104", "10.0.0.0", 8},  // an IPv4-mapped network is an IPv4 network
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"10.0.0.0/33", std::nullopt, 0},
      {"10.0.0.0", std::nullopt, 0},
      {"10.0.0.0/", std::nullopt, 0},
      {"10.0.0.0/+8", std::nullopt, 0},
      {"fe80::/129", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto prefix = ParseIpPrefix(c.text);
    if (!c.network) {
      ASSERT_FALSE(prefix.ok()) << c.text;
      EXPECT_EQ(prefix.error().Message(), "invalid CIDR address: " + std::string(c.text));
      continue;
    }
    ASSERT_TRUE(prefix.ok()) << c.text;
    EXPECT_EQ(prefix->network.CanonicalText(), *c.network) << c.text;
    EXPECT_EQ(prefix->length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace zelto::rule
