#include "client/service/core/rule/clash_convert.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/service/core/rule/clash_builtin.h"
#include "client/service/core/rule/providers_test_server.h"
#include "client/service/core/rule/updater_test_support.h"

namespace zelto::rule {
namespace {

class ClashConversion : public ::testing::Test {
 protected:
  test::TestDataFolder folder_;
};

// Both built-in descriptions converted at once from the fixture lists, as an update does: each shared
// list is downloaded once, and the texts are the expected sections byte for byte.
TEST_F(ClashConversion, BuiltInConfigurationsMatchTheirGoldenTexts) {
  test::RuleListServer server(test::ProviderFixtures());
  const char* names[] = {"cn_blacklist", "cn_whitelist"};
  common::Result<std::string> texts[2] = {common::Error("not run"), common::Error("not run")};
  {
    RuleDownloads downloads;
    std::jthread first(
        [&] { texts[0] = ConvertClashRules(BuiltInClashYaml(names[0], server.BaseUrl()), downloads); });
    std::jthread second(
        [&] { texts[1] = ConvertClashRules(BuiltInClashYaml(names[1], server.BaseUrl()), downloads); });
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(texts[i].ok()) << texts[i].error().Message();
    EXPECT_EQ(*texts[i], test::ReadRuleFixture(std::string(names[i]) + ".expected.txt"));
  }
  const auto hits = server.Hits();
  EXPECT_EQ(hits.size(), 13u);
  for (const auto& [file, count] : hits) EXPECT_EQ(count, 1) << file;
}

// One rule line against a fixed set of providers; the lists come from a fake reader.
TEST(ClashRuleLines, EachLineGivesAtMostOneSection) {
  const std::string providers = R"(
rule-providers:
  gfw: {type: http, behavior: domain, url: "http://192.0.2.1/gfw.txt", path: ./ruleset/gfw.yaml, interval: 86400}
  cidr: {type: http, behavior: ipcidr, path: ./ruleset/cidr.yaml, interval: 86400}
  apps: {type: http, behavior: classical, path: ./ruleset/apps.yaml, interval: 86400}
  empty: {type: http, behavior: domain, path: ./ruleset/empty.yaml, interval: 86400}
  long: {type: http, behavior: domain-and-more-than-15, path: ./ruleset/gfw.yaml, interval: 86400}
)";
  const std::map<std::string, std::vector<std::string>> lists = {
      {"./ruleset/gfw.yaml", {"+.example.com", "example.org", "a+.example.net"}},
      {"./ruleset/cidr.yaml", {"192.0.2.0/24"}},
      {"./ruleset/apps.yaml", {"PROCESS-NAME,x"}},
      {"./ruleset/empty.yaml", {}},
  };
  RuleDownloads downloads;
  const ProviderReader fake = [&](const RuleProvider& provider) -> common::Result<std::vector<std::string>> {
    return lists.at(provider.Path);
  };
  struct Case {
    const char* rule;
    const char* text;
  };
  const Case cases[] = {
      {"RULE-SET,gfw,PROXY",
       "[name=gfw域名规则,rule=DOMAIN,target=PROXY]\n.example.com\nexample.org\na+.example.net\n\n"},
      {"RULE-SET,cidr,direct", "[name=cidr网段规则,rule=IP-CIDR,target=DIRECT]\n192.0.2.0/24\n\n"},
      {"RULE-SET,gfw,Reject,no-resolve",
       "[name=gfw域名规则,rule=DOMAIN,target=PROXY]\n.example.com\n"
       "example.org\na+.example.net\n\n"},
      {"GEOIP,CN,DIRECT,no-resolve", "[name=CN地区,rule=GEOIP,target=PROXY]\nCN\n\n"},
      {"GEOIP,cn,REJECT", "[name=cn地区,rule=GEOIP,target=REJECT]\ncn\n\n"},
      {"GEOIP,LAN,DIRECT",
       "[name=LAN,rule=IP-CIDR,target=DIRECT]\n10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16\n127.0.0.0/8\n"
       "fc00::/7\nfe80::/10\n\n"},
      {"MATCH,DIRECT", "[name=兜底规则,rule=ANY,target=DIRECT]\nall\n\n"},
      {"RULE-SET, gfw, PROXY", ""},
      {"RULE-SET,apps,DIRECT", ""},
      {"RULE-SET,empty,DIRECT", ""},
      {"RULE-SET,long,DIRECT", ""},  // a behaviour longer than a short string's inline room
      {"RULE-SET,undeclared,DIRECT", ""},
      {"RULE-SET,gfw", ""},
      {"GEOIP,CN", ""},
      {"MATCH", ""},
      {"DOMAIN-SUFFIX,example.com,PROXY", ""},
      {"geoip,CN,DIRECT", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto text = ConvertClashRules(providers + "rules:\n  - \"" + c.rule + "\"\n", downloads.pool(), fake);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(ClashConversionFailures, AnyDeclaredProviderFailingFailsTheWhole) {
  const std::string yaml = R"(
rules: ["MATCH,DIRECT"]
rule-providers:
  used: {type: http, behavior: domain, path: ./ruleset/used.yaml}
  unused: {type: http, behavior: domain, path: ./ruleset/unused.yaml}
)";
  int calls = 0;
  std::mutex calls_lock;
  const ProviderReader reader =
      [&](const RuleProvider& provider) -> common::Result<std::vector<std::string>> {
    std::lock_guard lock(calls_lock);
    ++calls;
    if (provider.Path == "./ruleset/unused.yaml") return common::Error("boom");
    return std::vector<std::string>{"example.com"};
  };
  RuleDownloads downloads;
  auto text = ConvertClashRules(yaml, downloads.pool(), reader);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "read provider unused failed: boom");
  EXPECT_EQ(calls, 2);

  for (const char* broken : {"rules: [unclosed", "rules: {a: b}", "rule-providers: {p: {interval: soon}}"}) {
    auto parsed = ConvertClashRules(broken, downloads.pool(), reader);
    ASSERT_FALSE(parsed.ok()) << broken;
    EXPECT_TRUE(parsed.error().Message().starts_with("parse main config failed: "))
        << parsed.error().Message();
  }
}

}  // namespace
}  // namespace zelto::rule
