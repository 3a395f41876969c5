/*
 * Runs a speed test against the speed-test network. It fetches the server list, times one request
 * to each listed server, and picks the requested server or the fastest. It then measures latency
 * and jitter, download speed and upload speed in turn, reporting progress between the stages. All
 * requests share one TransferContext, so the per-request limit, the whole test's deadline and the
 * stop token bound every stage. Download and upload spread their streams over the blocking pool,
 * each stream with its own HttpSession. The first stage that fails ends the test with its error
 * wrapped, and the Result keeps whatever was measured before it.
 */
#include "client/service/core/speedtest/speedtest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "client/service/common/format.h"
#include "client/service/common/json_nesting.h"
#include "client/service/core/speedtest/http_session.h"

namespace zelto::speedtest {
namespace {

using common::Error;
using common::Errorf;

// Cap on the server list and the location answer: 1 MiB.
constexpr size_t kMaxListBytes = 1 << 20;
constexpr size_t kMaxSmallBody = 64 * 1024;
// A megabit is 1,000,000 bits, or 125,000 bytes, so bytes divided by seconds and then by 125,000
// gives Mbps.
constexpr double kBytesPerMegabit = 125000;

// The folder of a server's upload address: its latency file and images sit there.
std::string ServerFolder(const std::string& url) {
  // Example: "a/b/upload.php" gives "a/b"; a URL with no slash is returned whole.
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Only a text that parses whole as a decimal counts; "12a", an empty text or an overflow give 0,
// so all such ids compare as 0.
int64_t DecimalOrZero(const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Ids arrive as strings or integers; anything else gives an empty id.
std::string IdText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return "";
}

struct LatencySamples {
  Duration latency{0};
  Duration jitter{0};
};

// Times `count` GETs of the server's latency file over one kept-alive connection: the mean, and the mean
// difference between consecutive samples as the jitter.
common::Result<LatencySamples> MeasureLatency(TransferContext& context, const Server& server, int count) {
  HttpSession session(context);
  const std::string url = ServerFolder(server.URL) + "/latency.txt";
  // The first request also opens the connection; it is not counted.
  if (auto warm = session.Get(url, kMaxSmallBody); !warm) return warm.error();
  std::vector<Duration> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // Each sample times a whole GET including its small body, over the connection the warm-up
    // opened.
    if (auto answer = session.Get(url, kMaxSmallBody); !answer) return answer.error();
    samples.push_back(Clock::now() - start);
  }
  LatencySamples result;
  // A count of zero returns zero latency and zero jitter.
  if (samples.empty()) return result;
  Duration sum{0};
  Duration differences{0};
  // Example: samples of 20, 26 and 22 ms give a latency of about 22.67 ms and differences of 6 and
  // 4 ms, so a jitter of 5 ms.
  for (size_t i = 0; i < samples.size(); ++i) {
    sum += samples[i];
    if (i > 0)
      differences += samples[i] > samples[i - 1] ? samples[i] - samples[i - 1] : samples[i - 1] - samples[i];
  }
  result.latency = sum / static_cast<int64_t>(samples.size());
  // Jitter needs two samples; with one, as in the server-list probe, it stays zero.
  if (samples.size() > 1) result.jitter = differences / static_cast<int64_t>(samples.size() - 1);
  return result;
}

// Runs `streams` copies of `transfer` side by side, the calling thread and the pool's free threads taking
// them; the first failure is the phase's failure.
std::optional<Error> RunStreams(common::BlockingPool& pool, int streams,
                                const std::function<std::optional<Error>()>& transfer) {
  std::mutex mu;
  std::optional<Error> failure;
  // A negative stream count runs nothing, and the phase then reports no failure.
  common::RunEach(pool, static_cast<std::size_t>(std::max(streams, 0)), [&](std::size_t) {
    auto error = transfer();
    std::lock_guard lock(mu);
    // Only the first error is kept; the other streams are not cut short and run to their own end.
    if (error && !failure) failure = std::move(error);
  });
  return failure;
}

double Mbps(int64_t bytes, Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Example: 25,000,000 bytes in 10 s is 2,500,000 bytes/s, or 20 Mbps; zero elapsed time gives 0
  // instead of dividing by zero.
  return seconds > 0 ? static_cast<double>(bytes) / seconds / kBytesPerMegabit : 0;
}

// Every stream fetches the server's image again and again until the phase ends; every byte received counts.
common::Result<double> MeasureDownload(common::BlockingPool& pool, TransferContext& context,
                                       const Server& server, const ClientSettings& settings) {
  const std::string url = ServerFolder(server.URL) + "/random" + std::to_string(settings.download_side) +
                          "x" + std::to_string(settings.download_side) + ".jpg";
  const auto start = Clock::now();
  const auto phase_end = start + settings.phase_duration;
  std::atomic<int64_t> total{0};
  auto failure = RunStreams(pool, settings.streams, [&]() -> std::optional<Error> {
    HttpSession session(context);
    // Each stream reuses one session and starts another download while time remains; the watch
    // cuts the one in flight when the phase ends.
    while (Clock::now() < phase_end) {
      std::int64_t counted = 0;
      TransferWatch watch{[&](std::int64_t downloaded, std::int64_t) {
        // The watch gets running totals for one download, so only the increase since its last call
        // is added; `counted` restarts at 0 with each new download.
        total += downloaded - counted;
        counted = downloaded;
        return Clock::now() < phase_end;
      }};
      auto done = session.Download(url, watch);
      if (!done) return done.error();
    }
    return std::nullopt;
  });
  if (failure) return *failure;
  // Capped at the phase duration, so time spent winding down transfers after the phase end does
  // not lower the rate.
  const auto elapsed = std::min<Duration>(Clock::now() - start, settings.phase_duration);
  if (total == 0) return Error("no data received");
  return Mbps(total, elapsed);
}

// Bytes no compressing link along the way can shrink.
std::string RandomBody(size_t size) {
  std::string body(size, '\0');
  // Seeded once from random_device; each byte is the low 8 bits of one 64-bit draw.
  std::mt19937_64 generator(std::random_device{}());
  for (char& c : body) c = static_cast<char>(generator());
  return body;
}

// Every stream posts fixed-size bodies until the phase ends; only bodies the server has answered count, each
// stream's up to the moment of its own last answer (so data still queued in the sockets, or the streams
// finishing at different moments, do not skew the rate), and the streams' rates add up.
common::Result<double> MeasureUpload(common::BlockingPool& pool, TransferContext& context,
                                     const Server& server, const ClientSettings& settings) {
  const std::string body = RandomBody(settings.upload_bytes);
  const auto start = Clock::now();
  const auto phase_end = start + settings.phase_duration;
  std::mutex mu;
  double rate = 0;
  int64_t in_flight = 0;
  auto failure = RunStreams(pool, settings.streams, [&]() -> std::optional<Error> {
    HttpSession session(context);
    int64_t completed = 0;
    Clock::time_point last_completion = start;
    std::int64_t sent = 0;
    while (Clock::now() < phase_end) {
      TransferWatch watch{[&](std::int64_t, std::int64_t uploaded) {
        // Remembers how much of the current upload has left; a finished upload resets it, because
        // its bytes count in `completed` instead.
        sent = uploaded;
        return Clock::now() < phase_end;
      }};
      auto done = session.Upload(server.URL, body, watch);
      if (!done) return done.error();
      if (*done) {
        completed += static_cast<int64_t>(body.size());
        last_completion = Clock::now();
        sent = 0;
      }
    }
    std::lock_guard lock(mu);
    // Each stream's rate runs from the phase start to its own last answered upload. Example: 40
    // bodies of 256 KiB answered by 8 s are 10,485,760 bytes, about 10.5 Mbps. The streams' rates
    // are then summed.
    if (completed > 0) rate += Mbps(completed, last_completion - start);
    // Adds what the stream's last unanswered upload had sent, if any.
    in_flight += sent;
    return std::nullopt;
  });
  if (failure) return *failure;
  if (rate > 0) return rate;
  // Not one upload finished within the phase: what left the client is the best figure there is.
  if (in_flight == 0) return Error("no data sent");
  // The fallback spreads the unanswered bytes over the whole phase duration.
  return Mbps(in_flight, settings.phase_duration);
}

// Asks for the caller's location (the answer is not needed) and fetches the server list, measuring each
// listed server's latency.
common::Result<std::vector<Server>> FetchServers(TransferContext& context, const ClientSettings& settings) {
  HttpSession session(context);
  (void)session.Get(settings.base_url + "/speedtest-config.php", kMaxListBytes);
  auto body = session.Get(
      settings.base_url + "/api/js/servers?engine=js&limit=" + std::to_string(settings.server_list_limit),
      kMaxListBytes);
  if (!body) return body.error();
  auto servers = ParseServerList(*body);
  if (!servers) return servers.error();
  for (auto& server : *servers) {
    // A server whose probe fails keeps no latency but stays in the list.
    if (auto measured = MeasureLatency(context, server, 1)) server.Latency = measured->latency;
  }
  return servers;
}

}  // namespace

common::Result<std::vector<Server>> ParseServerList(std::string_view body) {
  const auto decoded = common::ParseOutsideJSON(body);
  // Anything but a JSON array fails the whole list.
  if (decoded.is_discarded() || !decoded.is_array()) return Error("invalid server list");
  std::vector<Server> servers;
  for (const auto& entry : decoded) {
    // Entries without a string url are skipped, not treated as an error.
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
    Server server;
    const auto id = entry.find("id");
    server.ID = id != entry.end() ? IdText(*id) : "";
    const auto name = entry.find("name");
    server.Name = name != entry.end() && name->is_string() ? name->get<std::string>() : "";
    if (entry.contains("sponsor") && entry["sponsor"].is_string() &&
        !entry["sponsor"].get<std::string>().empty()) {
      // A non-empty sponsor leads the name: sponsor "S" with name "City" gives "S (City)", and
      // with no name just "S".
      server.Name =
          entry["sponsor"].get<std::string>() + (server.Name.empty() ? "" : " (" + server.Name + ")");
    }
    server.URL = entry["url"].get<std::string>();
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<Server> ChooseServer(const std::vector<Server>& servers, const std::string& serverID) {
  if (!serverID.empty()) {
    // Ids compare as decimal numbers, so "007" matches "7"; a requested id that does not parse is
    // 0 and matches a server whose non-empty id is 0 or does not parse.
    const int64_t wanted = DecimalOrZero(serverID);
    for (const auto& server : servers) {
      if (!server.ID.empty() && DecimalOrZero(server.ID) == wanted) return server;
    }
  }
  const Server* best = nullptr;
  // Otherwise the lowest measured latency wins; a server without one never replaces an earlier
  // pick, so if none was measured the first listed is chosen.
  for (const auto& server : servers) {
    if (best == nullptr || (server.Latency && (!best->Latency || *server.Latency < *best->Latency)))
      best = &server;
  }
  // An empty list gives no server.
  return best != nullptr ? std::optional(*best) : std::nullopt;
}

Result TestWithServerID(common::BlockingPool& pool, bool forceDirect, const std::string& serverID,
                        const ProgressCallback& progress, const ClientSettings& settings,
                        std::stop_token stop) {
  Result result;
  result.ForcedDirect = forceDirect;
  const auto start = Clock::now();
  auto report = [&](const std::string& stage, const std::string& message, int percentage, double speed) {
    // The progress callback may be empty.
    if (progress) progress(stage, message, percentage, speed);
  };
  auto fail = [&](Error error) {
    result.Error = std::move(error);
    return result;
  };

  report("finding_server", serverID.empty() ? "正在查找最佳服务器..." : "正在连接指定服务器...", 0, 0);
  // The deadline counts from the test's start, so the list fetch and the latency probes share the
  // test limit with the transfers.
  TransferContext context(forceDirect, settings.request_limit, start + settings.test_limit, std::move(stop));
  auto servers = FetchServers(context, settings);
  if (!servers) return fail(Errorf("failed to fetch servers: %w", servers.error()));
  const auto server = ChooseServer(*servers, serverID);
  if (!server) {
    // An empty id means no server could be listed; a given id means that id matched none.
    return fail(serverID.empty() ? Error("no servers available") : Errorf("server not found: %s", serverID));
  }
  result.ServerName = server->Name;
  result.ServerID = server->ID;

  report("ping_test", common::Sprintf("正在测试延迟 (%s)...", server->Name), 20, 0);
  auto latency = MeasureLatency(context, *server, settings.latency_samples);
  if (!latency) return fail(Errorf("ping test failed: %w", latency.error()));
  result.Latency = latency->latency;
  result.Jitter = latency->jitter;

  report("download_test", "正在测试下载速度...", 40, 0);
  auto download = MeasureDownload(pool, context, *server, settings);
  if (!download) return fail(Errorf("download test failed: %w", download.error()));
  result.DownloadSpeed = *download;
  // Only this report at 60 percent carries the measured download speed.
  report("download_test", "下载测速中...", 60, result.DownloadSpeed);

  report("upload_test", "正在测试上传速度...", 70, 0);
  auto upload = MeasureUpload(pool, context, *server, settings);
  if (!upload) return fail(Errorf("upload test failed: %w", upload.error()));
  result.UploadSpeed = *upload;
  report("upload_test", "上传测速中...", 90, result.UploadSpeed);

  // The duration covers every stage, from the server list to the end of the upload.
  result.TestDuration = Clock::now() - start;
  result.Success = true;
  report("complete", "测速完成", 100, 0);
  return result;
}

}  // namespace zelto::speedtest
