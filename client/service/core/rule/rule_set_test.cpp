#include "client/service/core/rule/rule_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/geoip/testing/country_db_fixture.h"
#include "client/service/core/rule/rule_text.h"
#include "tests/support/test_support.h"

namespace zelto::rule {
namespace {

using zelto::testing::ScopedEnv;
using zelto::testing::ScopedTempDir;

// A fall-back that no section of the texts below uses, so every answer shows which rule decided.
const RuleConfig kConfig = [] {
  RuleConfig config;
  config.Name = "test";
  config.DisplayName = "测试";
  config.FallbackTarget = Target::Reject;
  return config;
}();

// Hands out a text in chunks of `chunk` bytes, then fails when `fail_at_end`.
class ChunkedReader final : public ByteReader {
 public:
  ChunkedReader(std::string_view text, std::size_t chunk, bool fail_at_end)
      : rest_(text), chunk_(chunk), fail_at_end_(fail_at_end) {}
  common::Result<std::size_t> Read(std::span<char> buffer) override {
    if (rest_.empty()) {
      if (fail_at_end_) return common::Error("unexpected EOF");
      return std::size_t{0};
    }
    const std::size_t count = std::min({buffer.size(), chunk_, rest_.size()});
    std::copy_n(rest_.data(), count, buffer.data());
    rest_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view rest_;
  std::size_t chunk_;
  bool fail_at_end_;
};

// Every test may reach a GEOIP rule, which reads the country database from the cache folder.
class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto cache = dir_.path() / "cache";
    ASSERT_TRUE(common::Init((dir_.path() / "data").string(), cache.string()).ok());
    zelto::testing::WriteFileBytes(cache / "GeoLite2-Country.mmdb",
                                   geoip::testing::MakeCountryDatabase(dir_.path()));
    geoip_.Emplace();
  }

  ScopedTempDir dir_;
  ScopedEnv no_download_{"ZELTO_GEOIP_DOWNLOAD_BASE", "http://127.0.0.1:1"};
  common::OwnedModule<geoip::GeoIP> geoip_;
};

constexpr std::string_view kText =
    "[name=names, rule=DOMAIN, target=DIRECT]\n"
    "example.com\n"
    ".Suffix.ORG\n"
    "localhost\n"                      // no dot: refused
    ".\n"                              // empty suffix: refused
    "  noted.example # note \n"        // comment and white space go
    "*.wild.example\n"                 // an asterisk is an ordinary character
    "[name=no-target, rule=DOMAIN]\n"  // incomplete: its patterns join the section above
    "joined.example\n"
    "[name=lower-kind, rule=domain, target=PROXY]\n"
    "lower-kind.example\n"
    "[name=off, rule=DOMAIN, target=PROXY, disable]\n"
    "disabled.example\n"
    "[name=on, rule=DOMAIN, target=PROXY, disable=no]\n"
    "disable-no.example\n"
    "[name=on0,rule=DOMAIN,target=PROXY,disable=0]\n"
    "disable-zero.example\n"
    "[name=direct-lower, rule=DOMAIN, target=direct]\n"
    "target-lower.example\n"
    "[name=foo, rule=DOMAIN, target=foo]\n"
    "target-foo.example\n"
    "[name=lan, rule=IP-CIDR, target=DIRECT]\n"
    "10.0.0.1/8\n"
    "fe80::/10\n"
    "not-a-prefix\n"
    "[name=geo-lower, rule=GEOIP, target=DIRECT]\n"
    "cn\n"
    "CHN\n"
    "[name=geo, rule=GEOIP, target=PROXY]\n"
    "CN\n"
    "[name=crlf, rule=DOMAIN, target=DIRECT]\r\n"
    "crlf.example\r\n"
    "[name=tail, rule=DOMAIN, target=PROXY]\n"
    "no-newline.example";  // no LF: not a line

TEST_F(RuleSetTest, TextEdgeCases) {
  auto set = NewRuleSet(kText, &kConfig);
  // Addresses learned as the running system would: both lists, a proxy address inside a DIRECT section,
  // an IPv6 address in canonical text, and API hosts, one of them an address.
  set->AddProxyIP(std::vector<std::string>{"198.51.100.20", "10.1.2.3"});
  set->AddDirectIP(std::vector<std::string>{"198.51.100.20", "2001:db8::1"});
  set->AddDirectDomain(std::vector<std::string>{"API.example.net", "192.0.2.80", "nodot"});

  const struct {
    std::string_view query;
    Target expected;
  } cases[] = {
      {"example.com", Target::Direct},
      {"Example.COM", Target::Direct},
      {"example.com.", Target::Reject},   // a trailing dot matches nothing
      {"a.example.com", Target::Reject},  // exact only
      {"suffix.org", Target::Direct},
      {"a.b.SUFFIX.org", Target::Direct},
      {"badsuffix.org", Target::Reject},
      {"suffix.org.", Target::Reject},
      {"localhost", Target::Reject},
      {"noted.example", Target::Direct},
      {"a.wild.example", Target::Reject},
      {"*.wild.example", Target::Direct},
      {"joined.example", Target::Direct},
      {"lower-kind.example", Target::Reject},
      {"disabled.example", Target::Reject},
      {"disable-no.example", Target::Proxy},
      {"disable-zero.example", Target::Proxy},
      {"target-lower.example", Target::Direct},
      {"target-foo.example", Target::Proxy},
      {"10.200.0.1", Target::Direct},         // host bits of 10.0.0.1/8 cleared
      {"::ffff:10.200.0.1", Target::Direct},  // IPv4-mapped against an IPv4 prefix
      {"11.0.0.1", Target::Reject},
      {"fe80::1", Target::Direct},
      {"fe80::1%eth0", Target::Reject},  // a zone makes it a name
      {"192.0.2.5", Target::Proxy},      // CN, not the lower-case "cn"
      {"198.51.100.7", Target::Reject},  // US
      {"crlf.example", Target::Direct},
      {"no-newline.example", Target::Reject},
      {"198.51.100.20", Target::Direct},  // learned direct and proxy: direct comes first
      {"10.1.2.3", Target::Proxy},        // learned rules come before every section
      {"::ffff:10.1.2.3", Target::Proxy},
      {"2001:DB8:0::1", Target::Direct},
      {"api.example.net", Target::Direct},
      {"192.0.2.80", Target::Proxy},  // a host stored as a name never matches an address
      {"nodot", Target::Reject},
      {"", Target::Reject},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->Match(c.query), c.expected) << '"' << c.query << '"';
  }
  // The learned rules, then names, on, on0, direct-lower, foo, lan, geo-lower, geo, crlf, tail.
  EXPECT_EQ(set->Len(), 4u + 10u);
}

TEST_F(RuleSetTest, EmptyTextHoldsOnlyTheLearnedRules) {
  auto set = NewRuleSet("", &kConfig);
  EXPECT_EQ(set->Len(), 4u);
  EXPECT_EQ(set->Match("example.com"), Target::Reject);
  EXPECT_EQ(set->Match("192.0.2.5"), Target::Reject);
  EXPECT_EQ(NewRuleSet("", nullptr)->Match("example.com"), Target::Proxy);
}

TEST_F(RuleSetTest, LinesSpanReadsAndAReadErrorKeepsWhatWasBuilt) {
  constexpr std::string_view kPartial =
      "[name=a, rule=DOMAIN, target=DIRECT]\n"
      "kept.example\n"
      "[name=b, rule=DOMAIN, target=PROXY]\n"
      "cut.examp";
  ChunkedReader reader(kPartial, 3, /*fail_at_end=*/true);
  auto set = NewRuleSet(reader, &kConfig);
  EXPECT_EQ(set->Len(), 6u);
  EXPECT_EQ(set->Match("kept.example"), Target::Direct);
  EXPECT_EQ(set->Match("cut.examp"), Target::Reject);
}

TEST(RuleKinds, RefusedPatternsNameTheirReason) {
  DomainRule domains(Target::Direct);
  IPCIDRRule prefixes(Target::Direct);
  GeoIPRule countries(Target::Direct);
  const struct {
    std::function<common::Status()> add;
    std::string_view error;
  } cases[] = {
      {[&] { return domains.AddPattern("  "); }, "empty domain pattern"},
      {[&] { return domains.AddPattern("LocalHost"); }, "invalid domain pattern: localhost"},
      {[&] { return domains.AddPattern("."); }, "invalid domain pattern: ."},
      {[&] { return prefixes.AddPattern("10.0.0.0/33"); }, "invalid CIDR address: 10.0.0.0/33"},
      {[&] { return countries.AddPattern("CHN"); }, "无效的国家代码: CHN"},
      {[&] { return countries.AddPattern(""); }, "无效的国家代码: "},
  };
  for (const auto& c : cases) {
    const auto added = c.add();
    ASSERT_FALSE(added.ok()) << c.error;
    EXPECT_EQ(added.error().Message(), c.error);
  }
}

// Flows and DNS questions match while DNS answers and API hosts grow the learned lists; run under
// ThreadSanitizer to check the locking. Every address is learned before it is asserted on.
TEST_F(RuleSetTest, MatchWhileLearnedListsGrow) {
  auto set = NewRuleSet(
      "[name=lan, rule=IP-CIDR, target=DIRECT]\n10.0.0.0/8\n"
      "[name=geo, rule=GEOIP, target=PROXY]\nCN\n"
      "[name=names, rule=DOMAIN, target=DIRECT]\n.example.org\n",
      &kConfig);
  constexpr int kWriters = 2, kReaders = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string v4 = "203.0." + std::to_string(w) + "." + std::to_string(i % 256);
        set->AddProxyIP(std::vector<std::string>{v4, "2001:db8::" + std::to_string(w * 1000 + i)});
        set->AddDirectIP(
            std::vector<std::string>{"198.51." + std::to_string(w) + "." + std::to_string(i % 256)});
        set->AddDirectDomain(
            std::vector<std::string>{"host" + std::to_string(i) + ".w" + std::to_string(w) + ".net"});
      }
    });
  }
  std::atomic<int> mismatches{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (set->Match("10.1.2.3") != Target::Direct) ++mismatches;
        if (set->Match("192.0.2.9") != Target::Proxy) ++mismatches;
        if (set->Match("a.example.org") != Target::Direct) ++mismatches;
        set->Match("203.0.0." + std::to_string(i % 256));
        set->Match("host" + std::to_string(i) + ".w1.net");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(set->Match("203.0.1.255"), Target::Proxy);
  EXPECT_EQ(set->Match("2001:db8::1299"), Target::Proxy);
  EXPECT_EQ(set->Match("198.51.0.7"), Target::Direct);
  EXPECT_EQ(set->Match("host299.w1.net"), Target::Direct);
}

}  // namespace
}  // namespace zelto::rule
