// One speed test against the speed-test network: the caller's location, the list of nearby servers with
// their latency, then latency and jitter, download and upload rate against one server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/speedtest/settings.h"

namespace zelto::speedtest {

using Duration = std::chrono::nanoseconds;

struct Result {
  std::string ServerName;
  std::string ServerID;
  Duration Latency{0};
  Duration Jitter{0};
  double DownloadSpeed = 0;  // Mbps
  double UploadSpeed = 0;    // Mbps
  double PacketLoss = 0;     // not measured
  bool Success = false;
  std::optional<common::Error> Error;
  bool ForcedDirect = false;
  Duration TestDuration{0};
};

// A server of the list with the latency the client measured (absent when it did not answer).
struct Server {
  std::string ID;
  std::string Name;
  std::string URL;  // its upload address; the other test files sit beside it
  std::optional<Duration> Latency;
};

// Parses the server list (a JSON array of {"id", "name", "sponsor", "url", ...}).
common::Result<std::vector<Server>> ParseServerList(std::string_view body);

// The server with `serverID` (read as a decimal integer; text that is not one reads as 0), else the one with
// the lowest measured latency, first on ties; none for an empty list.
std::optional<Server> ChooseServer(const std::vector<Server>& servers, const std::string& serverID);

using ProgressCallback = std::function<void(const std::string& stage, const std::string& message,
                                            int percentage, double currentSpeed)>;

// Runs one test; the parallel transfers of each phase share `pool` (so a busy pool runs fewer of them at
// once). A request for `stop` ends the test at once with an error.
Result TestWithServerID(common::BlockingPool& pool, bool forceDirect, const std::string& serverID,
                        const ProgressCallback& progress,
                        const ClientSettings& settings = DefaultClientSettings(), std::stop_token stop = {});

}  // namespace zelto::speedtest
