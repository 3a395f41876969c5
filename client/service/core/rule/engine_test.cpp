#include "client/service/core/rule/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/service/common/paths.h"
#include "client/service/core/config/config.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/core/rule/testing/rule_engine_fixture.h"
#include "tests/support/test_support.h"

namespace zelto::rule {
namespace {

using zelto::testing::ScopedEnv;
using zelto::testing::ScopedTempDir;

constexpr std::string_view kBlockingText = "[name=block, rule=DOMAIN, target=REJECT]\nblocked.example\n";

// Read-only storage starts no rule updates, so only the test writes the rule cache.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto data = dir_.path();
    ASSERT_TRUE(common::Init(data.string(), (data / "cache").string(), "", "", "readonly").ok());
  }
  static void SetProxyRule(std::string_view name) {
    ASSERT_TRUE(config::UpdateConfig([&](config::Config& c) {
                  c.ProxyRule = std::string(name);
                  return common::Status{};
                }).ok());
  }

  ScopedTempDir dir_;
  ScopedEnv no_download_{"ZELTO_RULE_DOWNLOAD_BASE", "http://127.0.0.1:1"};
  testing::RuleEngineFixture rules_;
};

TEST_F(EngineTest, WithoutACacheEntryTheDefaultSetUsesTheConfigurationsFallback) {
  const struct {
    std::string_view proxy_rule;
    Target fallback;
  } cases[] = {
      {"cn_whitelist", Target::Proxy},
      {"cn_blacklist", Target::Direct},
      {"global", Target::Proxy},
      {"no-such-rule", Target::Proxy},  // takes "global"
  };
  for (const auto& c : cases) {
    SetProxyRule(c.proxy_rule);
    ASSERT_TRUE(ReloadRuleSet().ok());
    EXPECT_EQ(rules_.engine().GetRuleSet()->Len(), 5u) << c.proxy_rule;
    for (const auto* private_address :
         {"127.0.0.1", "10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.1.1"}) {
      EXPECT_EQ(Match(private_address), Target::Direct) << c.proxy_rule << " " << private_address;
    }
    EXPECT_EQ(Match("198.51.100.1"), c.fallback) << c.proxy_rule;
    EXPECT_EQ(Match("example.com"), c.fallback) << c.proxy_rule;
  }
}

TEST_F(EngineTest, ACacheEntryTakesEffectAtTheNextReloadWhichForgetsLearnedAddressesButNotDirectHosts) {
  EXPECT_EQ(Match("blocked.example"), Target::Proxy);  // fresh data folder: cn_whitelist, default set
  AddDirectIp(std::vector<std::string>{"198.51.100.9"});
  AddProxyIp(std::vector<std::string>{"10.1.2.3"});
  AddDirectDomain(std::vector<std::string>{"api.example.net", "192.0.2.7"});
  EXPECT_EQ(Match("198.51.100.9"), Target::Direct);
  EXPECT_EQ(Match("10.1.2.3"), Target::Proxy);
  EXPECT_EQ(Match("api.example.net"), Target::Direct);
  EXPECT_EQ(Match("192.0.2.7"), Target::Proxy);  // an address host is stored as a name

  ASSERT_TRUE(StoreCompressedRule("cn_whitelist", kBlockingText).ok());
  EXPECT_EQ(Match("blocked.example"), Target::Proxy);  // the live set stays until a reload
  ASSERT_TRUE(ReloadRuleSet().ok());
  EXPECT_EQ(Match("blocked.example"), Target::Reject);
  EXPECT_EQ(Match("198.51.100.9"), Target::Proxy);
  // The cloud API's host stays outside the tunnel through every reload, whatever the configuration.
  EXPECT_EQ(Match("api.example.net"), Target::Direct);
  SetProxyRule("global");
  ASSERT_TRUE(ReloadRuleSet().ok());
  ASSERT_TRUE(ReloadRuleSet().ok());
  EXPECT_EQ(Match("api.example.net"), Target::Direct);
  EXPECT_EQ(Match("192.0.2.7"), Target::Proxy);
}

// The addresses DNS answers gave the cloud API's host stay direct through every reload, in any letter case;
// those of other names are forgotten, and only the newest kMaxDirectHostIps are kept.
TEST_F(EngineTest, DirectHostAddressesStayDirectThroughEveryReload) {
  AddDirectDomain(std::vector<std::string>{"API.example.net"});
  AddDirectIpOf("api.EXAMPLE.net", std::vector<std::string>{"198.51.100.7", "2001:db8::7"});
  AddDirectIpOf("other.example.net", std::vector<std::string>{"198.51.100.8"});
  for (const char* rule : {"global", "cn_whitelist"}) {
    SetProxyRule(rule);
    ASSERT_TRUE(ReloadRuleSet().ok());
    EXPECT_EQ(Match("198.51.100.7"), Target::Direct) << rule;
    EXPECT_EQ(Match("2001:db8::7"), Target::Direct) << rule;
    EXPECT_EQ(Match("198.51.100.8"), Target::Proxy) << rule;
  }

  for (std::size_t i = 0; i < kMaxDirectHostIps; ++i)
    AddDirectIpOf("api.example.net", std::vector<std::string>{"203.0.113." + std::to_string(i)});
  ASSERT_TRUE(ReloadRuleSet().ok());
  EXPECT_EQ(Match("198.51.100.7"), Target::Proxy);
  EXPECT_EQ(Match("203.0.113.0"), Target::Direct);
  EXPECT_EQ(Match("203.0.113." + std::to_string(kMaxDirectHostIps - 1)), Target::Direct);
}

// An address the host's every answer carries is refreshed by each sighting: it outlives any number of
// addresses seen once beside it, wherever the answer puts it.
TEST_F(EngineTest, AnAddressInEveryAnswerStaysDirect) {
  AddDirectDomain(std::vector<std::string>{"api.example.net"});
  const struct {
    const char* name;
    std::string always;
    std::string others;  // the prefix of the addresses seen once
    bool always_first;
  } cases[] = {
      {"always-present address first", "198.51.100.7", "203.0.113.", true},
      {"always-present address last", "198.51.100.8", "192.0.2.", false},
  };
  constexpr int kAnswers = 100;  // each case's answers push out every address of the one before
  for (const auto& c : cases) {
    for (int i = 0; i < kAnswers; ++i) {
      const std::string other = c.others + std::to_string(i);
      AddDirectIpOf("api.example.net", c.always_first ? std::vector<std::string>{c.always, other}
                                                      : std::vector<std::string>{other, c.always});
      // A reload keeps only the remembered addresses; looked at after every answer, as the old ones leave.
      ASSERT_TRUE(ReloadRuleSet().ok());
      ASSERT_EQ(Match(c.always), Target::Direct) << c.name << ", after answer " << i;
    }
    EXPECT_EQ(Match(c.others + std::to_string(kAnswers - 1)), Target::Direct) << c.name;
    EXPECT_EQ(Match(c.others + std::to_string(kAnswers - kMaxDirectHostIps + 1)), Target::Direct) << c.name;
    EXPECT_EQ(Match(c.others + std::to_string(kAnswers - kMaxDirectHostIps)), Target::Proxy) << c.name;
  }
}

TEST_F(EngineTest, AReloadWaitsForThePendingUpdateWhileMatchingGoesOn) {
  EXPECT_EQ(Match("blocked.example"), Target::Proxy);
  rules_.pending().Register(std::vector<std::string>{"cn_whitelist"});
  std::thread reload([] { (void)ReloadRuleSet(); });
  EXPECT_EQ(Match("blocked.example"), Target::Proxy);  // the waiting reload holds no rule lock
  ASSERT_TRUE(StoreCompressedRule("cn_whitelist", kBlockingText).ok());
  EXPECT_EQ(Match("blocked.example"), Target::Proxy);
  rules_.pending().Complete("cn_whitelist");
  reload.join();
  EXPECT_EQ(Match("blocked.example"), Target::Reject);
}

// Flows and DNS answers while a configuration change swaps the set; run under ThreadSanitizer.
TEST_F(EngineTest, MatchWhileLearningAndReloading) {
  ASSERT_TRUE(StoreCompressedRule("cn_whitelist", kBlockingText).ok());
  rules_.engine().EnsureInitialized();
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 0; i < 5; ++i) (void)ReloadRuleSet();
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) {
      AddProxyIp(std::vector<std::string>{"198.51.100." + std::to_string(i % 256)});
      AddDirectIp(std::vector<std::string>{"203.0.113." + std::to_string(i % 256)});
    }
  });
  std::atomic<int> wrong{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (Match("blocked.example") != Target::Reject) ++wrong;
        Match("203.0.113." + std::to_string(i % 256));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelto::rule
