#include "client/service/core/rule/rule_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "client/service/common/file_cache.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/testing/updater_fixture.h"

namespace zelto::rule {
namespace {

class RuleCache : public ::testing::Test {
 protected:
  std::filesystem::path EntryFile(std::string_view name) const {
    return folder_.Cache() / (RuleCacheKey(name) + ".bin");
  }

  test::TestDataFolder folder_;
};

// What the system's gzip makes of a file.
std::string Gunzip(const std::filesystem::path& file) {
  const std::string command = "gzip -dc < '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

TEST_F(RuleCache, TheGlobalTextIsStoredAsGzipAndRoutesByFallback) {
  ASSERT_EQ(GlobalRuleText().size(), 220u);
  for (const char* name : {"global", "cn_blacklist"}) {
    ASSERT_TRUE(StoreCompressedRule(name, GlobalRuleText()).ok());
    EXPECT_EQ(Gunzip(EntryFile(name)), GlobalRuleText());
  }
  struct Case {
    const char* config;
    const char* query;
    Target target;
  };
  const Case cases[] = {
      {"global", "10.1.2.3", Target::Direct},      {"global", "224.0.0.251", Target::Direct},
      {"global", "fd00::1", Target::Direct},       {"global", "::1", Target::Direct},
      {"global", "8.8.8.8", Target::Proxy},        {"global", "example.com", Target::Proxy},
      {"cn_blacklist", "8.8.8.8", Target::Direct}, {"cn_blacklist", "192.168.1.1", Target::Direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.query);
    auto set = LoadCachedRules(c.config);
    ASSERT_TRUE(set.ok()) << set.error().Message();
    EXPECT_EQ((*set)->Len(), 6u);  // four learned rules and the two sections
    EXPECT_EQ((*set)->Match(c.query), c.target);
  }
}

TEST_F(RuleCache, AnEntryCutShortKeepsTheSectionsBeforeTheCut) {
  std::string text =
      "[name=first,rule=DOMAIN,target=REJECT]\nfirst.example\n\n[name=second,rule=DOMAIN,target=REJECT]\n";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) text += "n" + std::to_string(random()) + ".example\n";
  text += "last.example\n";
  auto compressed = GzipCompress(text);
  ASSERT_TRUE(compressed.ok());
  ASSERT_TRUE(
      common::FileCacheSet(RuleCacheKey("cn_whitelist"), compressed->substr(0, compressed->size() / 2)).ok());

  auto set = LoadCachedRules("cn_whitelist");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ((*set)->Match("first.example"), Target::Reject);
  EXPECT_EQ((*set)->Match("last.example"), Target::Proxy);
}

TEST_F(RuleCache, EntriesThatCannotBeLoaded) {
  auto missing = LoadCachedRules("cn_whitelist");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "规则缓存不存在: cn_whitelist, file cache not found: rule_cache_cn_whitelist");

  ASSERT_TRUE(common::FileCacheSet(RuleCacheKey("global"), "[name=plain]\n10.0.0.0/8\n").ok());
  auto plain = LoadCachedRules("global");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "解压规则失败: gzip: invalid header");
}

}  // namespace
}  // namespace zelto::rule
