#include "client/service/core/config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/service/common/paths.h"
#include "client/service/common/storage.h"
#include "client/service/core/config/testing/config_fixture.h"

namespace zelto::config {
namespace {

using test::StorageTest;

constexpr const char* kDefaultJson =
    R"({"version":4,"socks5":{"listen_at":"127.0.0.1:1080"},"j6":{"active_tunnel":null},)"
    R"("proxy_rule":"cn_whitelist","filter":{"enabled":false,"allowed_macs":[],"default_action":"direct"}})";

nlohmann::json Stored() {
  return *common::DataGet<nlohmann::json>("tunnel-config");
}

TEST_F(StorageTest, MissingOrNullRecordGivesAndStoresExactDefaults) {
  for (const bool stored_null : {false, true}) {
    SCOPED_TRACE(stored_null ? "stored null" : "missing");
    if (stored_null) {
      ASSERT_TRUE(common::DataSet("tunnel-config", nullptr).ok());
    } else {
      ASSERT_TRUE(common::DataDelete("tunnel-config").ok());
    }
    EXPECT_EQ(nlohmann::ordered_json(GetConfig()).dump(), kDefaultJson);
    EXPECT_EQ(Stored(), nlohmann::json::parse(kDefaultJson));
  }
}

TEST_F(StorageTest, OldRecordsAreMigratedOnceAndCurrentOnesKeptAsTheyAre) {
  const nlohmann::json tunnel = {{"id", "0a1b2c3d"}, {"name", "n1"}, {"url", "j6wss://h?addrs=1"}};
  struct Case {
    const char* name;
    nlohmann::json stored;
    nlohmann::json expected;  // answered, and stored afterwards
  };
  const Case cases[] = {
      {"version 3 with tunnel, unknown key dropped",
       {{"version", 3}, {"j6", {{"active_tunnel", tunnel}}}, {"proxy_rule", "global"}, {"extra", 1}},
       {{"version", 4},
        {"socks5", {{"listen_at", ""}}},
        {"j6", {{"active_tunnel", nullptr}}},
        {"proxy_rule", "global"},
        {"filter", {{"enabled", false}, {"allowed_macs", nlohmann::json::array()}, {"default_action", ""}}}}},
      {"no version",
       {{"j6", {{"active_tunnel", tunnel}}}, {"filter", {{"enabled", true}, {"allowed_macs", {"m1", "m2"}}}}},
       {{"version", 4},
        {"socks5", {{"listen_at", ""}}},
        {"j6", {{"active_tunnel", nullptr}}},
        {"proxy_rule", ""},
        {"filter", {{"enabled", true}, {"allowed_macs", {"m1", "m2"}}, {"default_action", ""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(common::DataSet("tunnel-config", c.stored).ok());
    EXPECT_EQ(nlohmann::json(GetConfig()), c.expected);
    EXPECT_EQ(Stored(), c.expected);
  }

  // Current version without "proxy_rule": answered with an empty rule and its tunnel, not rewritten.
  const nlohmann::json current = {{"version", 4}, {"j6", {{"active_tunnel", tunnel}}}};
  ASSERT_TRUE(common::DataSet("tunnel-config", current).ok());
  const Config config = GetConfig();
  EXPECT_EQ(config.ProxyRule, "");
  ASSERT_TRUE(config.J6.ActiveTunnel.has_value());
  EXPECT_EQ(config.J6.ActiveTunnel->Name, "n1");
  EXPECT_EQ(Stored(), current);
}

TEST_F(StorageTest, UndecodableRecordAnswersDefaultsAndStaysStored) {
  const nlohmann::json cases[] = {
      {{"version", 4}, {"socks5", 5}},
      {{"version", "4"}},
      {{"version", 4.5}},
      {{"version", 4}, {"filter", {{"allowed_macs", "aa:bb"}}}},
      {{"version", 4}, {"j6", {{"active_tunnel", {1, 2}}}}},
      "a text",
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored.dump());
    ASSERT_TRUE(common::DataSet("tunnel-config", stored).ok());
    EXPECT_EQ(GetConfig(), DefaultConfig());
    EXPECT_EQ(Stored(), stored);
  }
}

TEST(ConfigJson, EmptyObjectDecodesToZeroRecordAndFullRecordRoundTrips) {
  EXPECT_EQ(nlohmann::ordered_json(nlohmann::json::object().get<Config>()).dump(),
            R"({"version":0,"socks5":{"listen_at":""},"j6":{"active_tunnel":null},"proxy_rule":"",)"
            R"("filter":{"enabled":false,"allowed_macs":[],"default_action":""}})");

  Config full = DefaultConfig();
  full.J6.ActiveTunnel = SimpleTunnel{.ID = "0a1b2c3d", .Name = "n", .URL = "j6wss://user@h?addrs=1"};
  full.Filter = {.Enabled = true, .AllowedMacs = {"m1", "m2"}, .DefaultAction = "block"};
  EXPECT_EQ(nlohmann::ordered_json(full).get<Config>(), full);
  EXPECT_EQ(common::Sprintf("%v", full),
            "{4 {127.0.0.1:1080} {&{0a1b2c3d n j6wss://use%2A%2A%2A@h?addrs=1}} cn_whitelist {true [m1 m2] "
            "block}}");
}

TEST_F(StorageTest, UpdateConfigStoresOnlyWhatSucceedsAndLosesNoConcurrentChange) {
  auto refused = UpdateConfig([](Config& config) -> common::Status {
    config.ProxyRule = "global";
    return common::Error("refused");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "refused");
  EXPECT_EQ(GetConfig().ProxyRule, "cn_whitelist");

  constexpr int kThreads = 8;
  constexpr int kChangesEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kChangesEach; ++i) {
        auto stored = UpdateConfig([&](Config& config) -> common::Status {
          config.Filter.AllowedMacs.push_back(common::Sprintf("%d-%d", t, i));
          return {};
        });
        EXPECT_TRUE(stored.ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(GetConfig().Filter.AllowedMacs.size(), std::size_t{kThreads * kChangesEach});
}

TEST(GetDir, FixesTheDefaultPathsOnFirstCall) {
  zelto::testing::ScopedTempDir dir;
  zelto::testing::ScopedEnv env("ProgramData", dir.path().string());
  ASSERT_FALSE(common::IsInitialized());
  EXPECT_EQ(GetDir(), (dir.path() / "zelto").string());
  EXPECT_TRUE(common::IsInitialized());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "zelto" / "cache"));
}

}  // namespace
}  // namespace zelto::config
