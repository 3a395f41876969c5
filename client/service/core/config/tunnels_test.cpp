/*
 * Tests the self-hosted tunnel list and the active tunnel against the StorageTest fixture. The
 * areas covered are adding, updating and removing entries, reading malformed stored data, rotating
 * the active tunnel, keeping the credential out of the log, and concurrent adds. Most tests seed
 * the list by writing the "self_hosted_tunnels" key directly through StoreList. They then call the
 * public functions and compare both the returned value and what GetSelfHostedTunnels reads back.
 * Table-driven tests reseed before every case so one case's writes cannot leak into the next, and
 * SCOPED_TRACE tags each failure with its case.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "client/service/common/storage.h"
#include "client/service/core/config/active_tunnel.h"
#include "client/service/core/config/config.h"
#include "client/service/core/config/self_hosted_tunnels.h"
#include "client/service/core/config/testing/config_fixture.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

using test::StorageTest;

// IDs generated by AddSelfHostedTunnel and SetActiveTunnel must be exactly eight lowercase hex
// digits; the fixture IDs below use the same shape.
const std::regex kIdPattern("^[0-9a-f]{8}$");

SimpleTunnel Tunnel(std::string id, std::string name) {
  return {.ID = id, .Name = name, .URL = "j6wss://u-" + name + "@" + name + ".example?addrs=192.0.2.1"};
}

const SimpleTunnel kA = Tunnel("aaaaaaaa", "A");
const SimpleTunnel kB = Tunnel("bbbbbbbb", "B");
const SimpleTunnel kC = Tunnel("cccccccc", "C");
// Only ever used as an active tunnel that is not in the stored list.
const SimpleTunnel kProviderNode = Tunnel("99999999", "provider");

// A failing ASSERT here returns only from this helper, not from the calling test.
void StoreList(const std::vector<SimpleTunnel>& tunnels) {
  ASSERT_TRUE(common::DataSet("self_hosted_tunnels", tunnels).ok());
}

TEST_F(StorageTest, AddRefusesDuplicateURLsAndInvalidOnes) {
  EXPECT_TRUE(GetSelfHostedTunnels().empty());
  // An upper-case scheme is accepted, and the stored URL keeps the caller's spelling, as the
  // EXPECT_EQ on URL below shows.
  const std::string url = "J6WSS://u@h.example?addrs=192.0.2.1";
  auto added = AddSelfHostedTunnel("n1", url);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(std::regex_match(added->ID, kIdPattern)) << added->ID;
  EXPECT_EQ(added->Name, "n1");
  EXPECT_EQ(added->URL, url);

  const struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"J6WSS://u@h.example?addrs=192.0.2.1", "tunnel with same URL already exists: n1"},
      {"wss://h.example?addrs=192.0.2.1", "invalid tunnel URL: unsupported protocol: wss (expected j6wss)"},
      {"j6wss://h.example", "invalid tunnel URL: addrs parameter is required"},
  };
  // Every refused add uses the name n2, and none may change the list, which the final comparison
  // checks.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto result = AddSelfHostedTunnel("n2", c.url);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.error);
  }
  // A one-element list proves that none of the three refused URLs was stored.
  EXPECT_EQ(GetSelfHostedTunnels(), std::vector<SimpleTunnel>{*added});
}

TEST_F(StorageTest, UpdateTable) {
  const std::string url_c = "j6wss://new@c.example?addrs=192.0.2.3";
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> new_name, new_url;
    std::optional<SimpleTunnel> updated;  // else: the error, and nothing stored
    std::string error;
  };
  // An empty string for name or URL behaves like nullopt and keeps the current value. Passing the
  // entry's own URL is not a duplicate, but another entry's URL is, and the message names the
  // owner of that URL (B).
  const Case cases[] = {
      {"name only keeps URL", kA.ID, "renamed", std::nullopt, SimpleTunnel{kA.ID, "renamed", kA.URL}, ""},
      {"empty name keeps name", kA.ID, "", std::nullopt, kA, ""},
      {"own URL", kA.ID, std::nullopt, kA.URL, kA, ""},
      {"empty URL keeps URL", kA.ID, std::nullopt, "", kA, ""},
      {"both", kA.ID, "x", url_c, SimpleTunnel{kA.ID, "x", url_c}, ""},
      {"another entry's URL", kA.ID, "x", kB.URL, std::nullopt, "tunnel with same URL already exists: B"},
      {"invalid URL", kA.ID, "x", "j6wss:word", std::nullopt, "invalid tunnel URL: domain is required"},
      {"unknown id", "nope", "x", std::nullopt, std::nullopt, "tunnel not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeding per case keeps a successful rename from changing the start state of the next case.
    StoreList({kA, kB});
    auto result = UpdateSelfHostedTunnel(c.id, c.new_name, c.new_url);
    if (c.updated) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(*result, *c.updated);
      // The updated entry stays in its original position, ahead of B.
      EXPECT_EQ(GetSelfHostedTunnels(), (std::vector<SimpleTunnel>{*c.updated, kB}));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), c.error);
      // On any error, both stored entries are left exactly as seeded.
      EXPECT_EQ(GetSelfHostedTunnels(), (std::vector<SimpleTunnel>{kA, kB}));
    }
  }
}

// twin carries kA's ID with B's name and URL, so removing by ID must drop both entries.
TEST_F(StorageTest, RemoveDropsEveryEntryWithTheIdAndLeavesTheActiveTunnel) {
  SimpleTunnel twin = kB;
  twin.ID = kA.ID;
  StoreList({kA, twin, kC});
  SimpleTunnel active = kA;
  // SetActiveTunnel takes a pointer because it can write a generated ID back into the caller's
  // tunnel.
  ASSERT_TRUE(SetActiveTunnel(&active).ok());

  ASSERT_TRUE(RemoveSelfHostedTunnel(kA.ID).ok());
  EXPECT_EQ(GetSelfHostedTunnels(), std::vector<SimpleTunnel>{kC});
  // Even after kA is removed from the list and another entry is edited, CurrentTunnel still
  // returns kA, because the active tunnel is stored apart from the list.
  ASSERT_TRUE(UpdateSelfHostedTunnel(kC.ID, "renamed", std::nullopt).ok());
  EXPECT_EQ(CurrentTunnel(), kA);

  // An unknown ID is an error and must leave the single remaining entry in place.
  const common::Status missing = RemoveSelfHostedTunnel("zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "tunnel not found: zz");
  EXPECT_EQ(GetSelfHostedTunnels().size(), 1u);
}

TEST_F(StorageTest, UnreadableListReadsAsEmpty) {
  // The stored values are null, an object, a number, and an array whose element has a numeric id;
  // each must read as an empty list rather than an error.
  for (const nlohmann::json& stored : {nlohmann::json(nullptr), nlohmann::json::object(), nlohmann::json(5),
                                       nlohmann::json::array({{{"id", 5}}})}) {
    SCOPED_TRACE(stored.dump());
    ASSERT_TRUE(common::DataSet("self_hosted_tunnels", stored).ok());
    EXPECT_TRUE(GetSelfHostedTunnels().empty());
  }
}

TEST_F(StorageTest, MoveNextTunnelRotatesThroughTheList) {
  struct Case {
    const char* name;
    std::vector<SimpleTunnel> list;
    std::optional<SimpleTunnel> active, expected;
  };
  // The active tunnel after the last entry wraps to the first. An active tunnel not in the list,
  // or no active tunnel at all, moves to the first entry. A one-entry list leaves the active
  // tunnel unchanged, even when it is not that entry, and an empty list leaves none.
  const Case cases[] = {
      {"last wraps to first", {kA, kB, kC}, kC, kA},
      {"middle to next", {kA, kB, kC}, kB, kC},
      {"provider node to first", {kA, kB, kC}, kProviderNode, kA},
      {"none active to first", {kA, kB, kC}, std::nullopt, kA},
      {"single entry: no change", {kA}, kProviderNode, kProviderNode},
      {"empty list: no change", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreList(c.list);
    std::optional<SimpleTunnel> active = c.active;
    // Passing nullptr clears the active tunnel before the move.
    ASSERT_TRUE(SetActiveTunnel(active ? &*active : nullptr).ok());
    MoveNextTunnel();
    EXPECT_EQ(CurrentTunnel(), c.expected);
  }
}

TEST_F(StorageTest, SetActiveTunnelGivesTheCallerAnIdAndLogsNoCredential) {
  // TRACE is set so that every log line is written, which makes the absence of the credential a
  // meaningful check.
  log::SetLogLevel("TRACE");
  const std::string user = "credential-0123456789-0123456789-0123456";
  // An empty ID asks SetActiveTunnel to generate one and write it back through the pointer.
  SimpleTunnel tunnel{.ID = "", .Name = "node", .URL = "j6wss://" + user + "@h.example?addrs=192.0.2.1"};
  ASSERT_TRUE(SetActiveTunnel(&tunnel).ok());
  EXPECT_TRUE(std::regex_match(tunnel.ID, kIdPattern)) << tunnel.ID;
  EXPECT_EQ(CurrentTunnel(), tunnel);
  // Setting the active tunnel also stamps the config record with kConfigVersion.
  EXPECT_EQ(GetConfig().Version, kConfigVersion);

  ASSERT_TRUE(SetActiveTunnel(nullptr).ok());
  EXPECT_EQ(CurrentTunnel(), std::nullopt);

  const std::string log = test::ReadServiceLog();
  // The token is logged only masked, with its length; user is 40 characters long, so the line must
  // read "(len=40)".
  EXPECT_NE(log.find("[SetActiveTunnel] Token present: *** (len=" + std::to_string(user.size()) + ")"),
            std::string::npos);
  EXPECT_NE(log.find("[SetActiveTunnel] Generated ID: " + tunnel.ID), std::string::npos);
  // Not even the first four characters of the credential may appear anywhere in the log.
  EXPECT_EQ(log.find(user.substr(0, 4)), std::string::npos) << "credential in the log";
}

TEST_F(StorageTest, ConcurrentAddsLoseNoTunnel) {
  // There are 8 threads × 6 adds, so the list must end up holding 48 distinct URLs; a smaller
  // count means concurrent read-modify-write cycles overwrote one another.
  constexpr int kThreads = 8;
  constexpr int kAddsEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kAddsEach; ++i) {
        const auto url = common::Sprintf("j6wss://h%d-%d.example?addrs=192.0.2.1", t, i);
        EXPECT_TRUE(AddSelfHostedTunnel("n", url).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> urls;
  for (const auto& tunnel : GetSelfHostedTunnels()) urls.insert(tunnel.URL);
  EXPECT_EQ(urls.size(), std::size_t{kThreads * kAddsEach});
}

}  // namespace
}  // namespace zelto::config
