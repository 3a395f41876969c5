// The server list and the choice of server, and the state the status action reports.
#include "client/service/core/speedtest/speedtest.h"

#include "client/service/core/speedtest/state.h"
#include "gtest/gtest.h"

namespace zelto::speedtest {
namespace {

using std::chrono::milliseconds;

// Builds a list entry whose name follows from its id and which has no URL. Only the id and the
// latency matter to the choice.
Server Listed(std::string id, std::optional<Duration> latency) {
  Server server;
  server.ID = std::move(id);
  server.Name = "server " + server.ID;
  server.Latency = latency;
  return server;
}

TEST(ChooseServer, ByIdElseLowestLatencyFirstOnTies) {
  const std::vector<Server> servers{Listed("7", milliseconds(30)), Listed("12", milliseconds(10)),
                                    Listed("40", std::nullopt), Listed("55", milliseconds(10))};
  // Each pair is the id asked for and the id expected. Ids compare as numbers, so "040" finds
  // "40". "999" and "abc" (read as 0) match nothing and fall back to the lowest latency. There
  // "12" and "55" tie at 10 ms, and the earlier "12" wins.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"40", "40"},   // listed: taken whatever its latency
      {"040", "40"},  // read as a number
      {"999", "12"},  // not listed: the lowest latency, the first of two
      {"abc", "12"},  // not a number: reads as 0, not listed
      {"", "12"},     // no id: the lowest latency
  };
  for (const auto& [id, chosen] : cases) {
    const auto server = ChooseServer(servers, id);
    ASSERT_TRUE(server) << id;
    EXPECT_EQ(server->ID, chosen) << id;
  }
  EXPECT_FALSE(ChooseServer({}, ""));
  EXPECT_FALSE(ChooseServer({}, "7"));
  // When no entry has a measured latency, the first entry is chosen.
  EXPECT_EQ(ChooseServer({Listed("1", std::nullopt), Listed("2", std::nullopt)}, "")->ID, "1");
}

TEST(ServerList, ParsesIdsNamesAndUrls) {
  // The first entry's sponsor is joined to its name as "ISP (Town)". The second entry's numeric id
  // comes back as text. The third has no url and is dropped, which leaves two servers. A JSON
  // object and non-JSON text both fail.
  auto servers = ParseServerList(
      R"([{"id":"101","name":"Town","sponsor":"ISP","url":"http://192.0.2.1:8080/speedtest/upload.php"},
          {"id":202,"name":"City","url":"https://198.51.100.7/speedtest/upload.php"},
          {"id":"303","name":"No address"}])");
  ASSERT_TRUE(servers.ok());
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].ID, "101");
  EXPECT_EQ((*servers)[0].Name, "ISP (Town)");
  EXPECT_EQ((*servers)[1].ID, "202");
  EXPECT_EQ((*servers)[1].Name, "City");
  EXPECT_FALSE(ParseServerList("{}").ok());
  EXPECT_FALSE(ParseServerList("<xml/>").ok());
}

TEST(SpeedtestState, ReportsOnlyWhatIsSet) {
  SpeedtestState state;
  // A fresh state reports only the keys GetState always writes, with an empty status.
  EXPECT_EQ(state.GetState().dump(), R"({"forced_direct":false,"status":""})");
  ASSERT_TRUE(state.TrySetRunning(true));
  EXPECT_FALSE(state.TrySetRunning(false));
  EXPECT_TRUE(state.IsRunning());
  EXPECT_EQ(state.GetState()["forced_direct"], true);
  state.UpdateProgress("download_test", "下载测速中...", 60, 18.5);
  SpeedtestResult result;
  result.Success = true;
  result.ServerName = "Town";
  result.DownloadMbps = 18.5;
  state.SetCompleted(result);
  const auto done = state.GetState();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"].dump(), R"({"success":true,"server_name":"Town","download_mbps":18.5})");
  std::vector<std::string> keys;
  for (const auto& item : done.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "forced_direct", "progress", "result",
                                            "started_at", "status"}));

  // A second test: no progress until its first report, the first test's result until it ends.
  ASSERT_TRUE(state.TrySetRunning(false));
  // The second start clears the first run's progress and completion time but keeps its result.
  // That result stays until SetError replaces it, and the progress reported before the error
  // remains.
  const auto running = state.GetState();
  EXPECT_FALSE(running.contains("progress"));
  EXPECT_FALSE(running.contains("completed_at"));
  EXPECT_EQ(running["result"]["server_name"], "Town");
  state.UpdateProgress("download_test", "正在测试下载速度...", 40, 0);
  state.SetError("download test failed: boom");
  const auto failed = state.GetState();
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["result"].dump(), R"({"success":false,"error":"download test failed: boom"})");
  EXPECT_EQ(failed["progress"]["percentage"], 40);
}

}  // namespace
}  // namespace zelto::speedtest
