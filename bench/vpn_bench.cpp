// The whole VPN path against its parts, in one run: the real service in a client namespace, connected
// through j6-testd in the tunnel namespace (tests/support/internet_ns.h), against the same measures over
// the tunnel alone (the Go reference client, the headline comparison, and our client, each forwarding a
// loopback port over a stream of the tunnel, SOCKS5 straight into it) and over the bare veth pair. Per path:
// iperf3 to the internet's server (1 and 4 streams, both directions), new-connection latency (connect, one
// 64-byte request and its answer, close; 1,000 times) and round trips of 64 bytes on one open connection
// (1,000), CPU seconds per GiB moved of the client program and of the tunnel server, and the client's
// context switches per MiB. Each round measures every path, each round in another order (the machine's
// load drifts); the last tables hold the medians over the rounds and their spread. Needs root.
//
//   build/bench/vpn_bench [seconds per iperf3 run, default 3] [rounds, default 5] [--no-deflate] [--threads]
//                         [--connections N[,N...]]
//
// 0 seconds per iperf3 run: latency only, so that many short rounds give steady medians. Per round trip,
// each client program's context switches and CPU microseconds are shown too: on a virtual machine every
// wake-up of a thread costs tens of microseconds, so the switches tell where the latency goes.
//
// --no-deflate: the tunnel server refuses permessage-deflate, whose cost on both ends otherwise caps every
// tunnel path; this shows the capture's own cost. --threads: each round also lists the CPU and context
// switches per thread (by name) of our tunnel client and of the service. --connections: instead of the
// rounds, the memory the service spends per idle connection through the tunnel: for each count, a fresh
// service's resident set before and after programs in the client namespace open that many connections
// to the internet's echo servers and hold them (at most kHeldPerHolder each, under every process's file
// limit), the seconds from the holders' end until the tunnel server has closed their streams, and the
// service's resident set kAfterCloseWait after the holders' end.
//
// The service (bench/connected_service.h) runs only a few seconds per round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/connected_service.h"
#include "bench/process_cpu.h"
#include "bench/tunnel_forwarder.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "tests/support/internet_ns.h"
#include "tests/support/netns_network.h"
#include "tests/support/program_data.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace j6 = zelto::j6;
namespace zt = zelto::testing;
using Clock = std::chrono::steady_clock;

constexpr char kServer[] = "198.51.100.20";  // the internet's iperf3 and echo ("who") servers
constexpr std::uint16_t kEchoPort = 7000;    // first line: the address the server sees; then an echo
// Echo servers the held idle connections take turns over, so that more fit in the source ports.
constexpr std::array<std::uint16_t, 4> kHeldPorts = {kEchoPort, 7010, 7011, 7012};
constexpr int kHeldPerHolder = 15000;
constexpr char kTunnelUrl[] = "j6wss://bench@tunnel.test:8443/?addrs=192.0.2.2:8443";
constexpr std::size_t kRequestBytes = 64;
constexpr int kLatencySamples = 1000;

// ---- Measures ----

struct Transfer {
  double bits_per_second = 0;
  double bytes = 0;
};

// One iperf3 run of `streams` connections to host:port; the receiver's count, zero when it failed.
Transfer Iperf(const zt::Internet& internet, const std::string& host, std::uint16_t port, int seconds,
               int streams, bool download) {
  std::vector<std::string> argv = {"iperf3",
                                   "-c",
                                   host,
                                   "-p",
                                   std::to_string(port),
                                   "-t",
                                   std::to_string(seconds),
                                   "-P",
                                   std::to_string(streams),
                                   "-J"};
  if (download) argv.push_back("-R");
  if (!internet.WaitIperfIdle()) std::fprintf(stderr, "iperf3: the server is still busy\n");
  try {
    const auto sum = nlohmann::json::parse(zt::CaptureProgram(argv))["end"]["sum_received"];
    return {sum.value("bits_per_second", 0.0), sum.value("bytes", 0.0)};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3: %s\n", e.what());
    return {};
  }
}

// A blocking TCP connection with bounded waits.
class Socket {
 public:
  Socket(const std::string& host, std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return ok_; }
  // Reads through the server's first line, the address it sees.
  bool SkipLine() {
    for (char c = 0; c != '\n';) {
      if (recv(fd_, &c, 1, 0) != 1) return ok_ = false;
    }
    return ok_;
  }
  bool Send() {
    std::array<char, kRequestBytes> request{};
    request.fill('r');
    return ok_ = send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  }
  // Reads the request's echo.
  bool ReadAnswer() {
    std::array<char, kRequestBytes> answer{};
    for (std::size_t got = 0; got < answer.size();) {
      const ssize_t n = recv(fd_, answer.data() + got, answer.size() - got, 0);
      if (n <= 0) return ok_ = false;
      got += static_cast<std::size_t>(n);
    }
    return ok_;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Percentiles 50, 90 and 99 in microseconds; zeros when any sample failed.
using Percentiles = std::array<double, 3>;

Percentiles Summarise(std::vector<double> samples, int failures, const char* what) {
  if (failures > 0 || samples.empty()) {
    std::fprintf(stderr, "%s: %d of %d failed\n", what, failures, kLatencySamples);
    return {};
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Connect, one request and its answer, close; `kLatencySamples` times.
Percentiles NewConnectionLatency(const std::string& host, std::uint16_t port) {
  std::vector<double> samples;
  int failures = 0;
  for (int i = 0; i < kLatencySamples && failures < 10; ++i) {
    const auto start = Clock::now();
    Socket socket(host, port);
    const bool connected = socket.ok(), sent = connected && socket.Send(), line = sent && socket.SkipLine(),
               answered = line && socket.ReadAnswer();
    if (answered) {
      samples.push_back(MicrosecondsSince(start));
    } else {
      if (failures == 0)
        std::fprintf(stderr, "new connection to %s:%u: %s failed after %.0f ms: %s\n", host.c_str(), port,
                     !connected ? "connect"
                     : !sent    ? "send"
                     : !line    ? "first line"
                                : "answer",
                     MicrosecondsSince(start) / 1000, std::strerror(errno));
      ++failures;
    }
  }
  return Summarise(std::move(samples), failures, "new connections");
}

// Round trips of one request on one open connection.
Percentiles RoundTripLatency(const std::string& host, std::uint16_t port) {
  std::vector<double> samples;
  int failures = 0;
  Socket socket(host, port);
  if (!socket.ok() || !socket.SkipLine()) return Summarise({}, 1, "round trips: connect");
  for (int i = 0; i < kLatencySamples; ++i) {
    const auto start = Clock::now();
    if (!socket.Send() || !socket.ReadAnswer()) {
      ++failures;
      break;
    }
    samples.push_back(MicrosecondsSince(start));
  }
  return Summarise(std::move(samples), failures, "round trips");
}

// ---- The paths and a round over them ----

enum Path { kVeth, kReference, kOurs, kService, kPaths };
constexpr const char* kPathNames[kPaths] = {"veth only", "tunnel, reference", "tunnel, zelto",
                                            "service (VPN)"};
// iperf3 runs in the order of the columns: upload and download with one, then four streams.
constexpr std::array<std::pair<int, bool>, 4> kRuns = {{{1, false}, {1, true}, {4, false}, {4, true}}};

struct PathResult {
  std::array<double, kRuns.size()> mbps{};
  double client_cpu_per_gib = 0;       // the service or the forwarding tunnel client
  double server_cpu_per_gib = 0;       // j6-testd
  double client_switches_per_mib = 0;  // context switches of the client's threads
  ThreadUse round_trip_cost;           // the client's per round trip: CPU seconds, context switches
  Percentiles connect_us{};
  Percentiles round_trip_us{};
  std::map<std::string, ThreadUse> threads_per_gib;         // the client's, by thread name, with --threads
  std::map<std::string, ThreadUse> threads_per_round_trip;  // the same, per round trip
};
using Round = std::array<PathResult, kPaths>;

// Where the measures go: host:port of iperf3 and of the echo server as the path reaches them.
struct Target {
  std::string host;
  std::uint16_t iperf_port;
  std::uint16_t echo_port;
};

struct Options {
  int seconds = 3;
  int rounds = 5;
  bool server_deflate = true;
  bool threads = false;
  std::vector<int> connections;  // counts of idle connections; none: the rounds
};

// What each thread name of `before` and `after` used in between, per GiB.
std::map<std::string, ThreadUse> ThreadUsePerGiB(const std::map<std::string, ThreadUse>& before,
                                                 const std::map<std::string, ThreadUse>& after, double gib) {
  std::map<std::string, ThreadUse> used;
  for (const auto& [name, end] : after) {
    const auto start = before.find(name);
    const ThreadUse begin = start == before.end() ? ThreadUse{} : start->second;
    used[name] = {(end.cpu_seconds - begin.cpu_seconds) / gib, (end.switches - begin.switches) / gib};
  }
  return used;
}

double Switches(const std::map<std::string, ThreadUse>& threads) {
  double sum = 0;
  for (const auto& [name, use] : threads) sum += use.switches;
  return sum;
}

// `client`: the program that carries iperf3 (none on the bare path); `echo_client`: the one that carries
// the latency measures (the service is both; each forwarder carries one target).
PathResult Measure(const zt::Internet& internet, const Target& target, const Options& options, pid_t client,
                   pid_t echo_client, pid_t server) {
  PathResult result;
  double bytes = 0;
  const double client_before = client > 0 ? ProcessCPUSeconds(client) : 0;
  const double server_before = server > 0 ? ProcessCPUSeconds(server) : 0;
  const auto threads_before = client > 0 ? ThreadUseByName(client) : std::map<std::string, ThreadUse>{};
  for (std::size_t i = 0; i < kRuns.size() && options.seconds > 0; ++i) {
    const auto [streams, download] = kRuns[i];
    const Transfer transfer =
        Iperf(internet, target.host, target.iperf_port, options.seconds, streams, download);
    result.mbps[i] = transfer.bits_per_second / 1e6;
    bytes += transfer.bytes;
  }
  const double gib = bytes / static_cast<double>(1ull << 30);
  if (client > 0 && gib > 0) {
    result.client_cpu_per_gib = (ProcessCPUSeconds(client) - client_before) / gib;
    const auto threads = ThreadUsePerGiB(threads_before, ThreadUseByName(client), gib);
    result.client_switches_per_mib = Switches(threads) / 1024;
    if (options.threads) result.threads_per_gib = threads;
  }
  if (server > 0 && gib > 0) result.server_cpu_per_gib = (ProcessCPUSeconds(server) - server_before) / gib;
  result.connect_us = NewConnectionLatency(target.host, target.echo_port);
  const auto echo_before =
      echo_client > 0 ? ThreadUseByName(echo_client) : std::map<std::string, ThreadUse>{};
  result.round_trip_us = RoundTripLatency(target.host, target.echo_port);
  if (echo_client > 0) {
    // Per round trip: the same sums as per GiB, with a "GiB" of one trip.
    const auto threads = ThreadUsePerGiB(echo_before, ThreadUseByName(echo_client), kLatencySamples);
    for (const auto& [name, use] : threads) {
      result.round_trip_cost.cpu_seconds += use.cpu_seconds;
      result.round_trip_cost.switches += use.switches;
    }
    if (options.threads) result.threads_per_round_trip = threads;
  }
  return result;
}

// A forwarder on a loopback port of the client namespace to the internet's server: iperf3 and echo.
struct Forwarders {
  std::unique_ptr<bench::Child> iperf, echo;
  Target target;
};

std::uint16_t ListenPort(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

Forwarders StartForwarders(const std::function<std::vector<std::string>(const std::string&)>& command,
                           const std::string& log) {
  Forwarders f;
  std::string iperf_line, echo_line;
  f.iperf = std::make_unique<bench::Child>(
      command(std::string(kServer) + ":" + std::to_string(zt::kIperfPort)), log, &iperf_line);
  f.echo = std::make_unique<bench::Child>(command(std::string(kServer) + ":" + std::to_string(kEchoPort)),
                                          log, &echo_line);
  f.target = {"127.0.0.1", ListenPort(iperf_line), ListenPort(echo_line)};
  return f;
}

// ---- Output ----

void PrintTable(const char* title, const Round& round) {
  std::printf("\n%s\n%-18s %9s %9s %9s %9s %10s %10s %8s %8s %8s %8s %8s %8s %8s\n", title, "path, Mbit/s",
              "up 1", "down 1", "up 4", "down 4", "cpu_s/GiB", "srv_s/GiB", "cs/MiB", "conn p50", "p90",
              "p99", "rtt p50", "p90", "p99");
  for (int p = 0; p < kPaths; ++p) {
    const PathResult& r = round[p];
    std::printf("%-18s %9.0f %9.0f %9.0f %9.0f %10.2f %10.2f %8.1f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f\n",
                kPathNames[p], r.mbps[0], r.mbps[1], r.mbps[2], r.mbps[3], r.client_cpu_per_gib,
                r.server_cpu_per_gib, r.client_switches_per_mib, r.connect_us[0], r.connect_us[1],
                r.connect_us[2], r.round_trip_us[0], r.round_trip_us[1], r.round_trip_us[2]);
  }
}

// Per thread name of the client programs, the busiest first: CPU s/GiB and context switches per MiB while
// iperf3 ran, then CPU microseconds and context switches per round trip.
void PrintThreads(const Round& round) {
  const auto print = [](const char* what, const std::map<std::string, ThreadUse>& use_by_name,
                        double cpu_scale, double switch_scale) {
    std::vector<std::pair<std::string, ThreadUse>> threads(use_by_name.begin(), use_by_name.end());
    std::sort(threads.begin(), threads.end(),
              [](const auto& a, const auto& b) { return a.second.cpu_seconds > b.second.cpu_seconds; });
    std::printf("%s:", what);
    for (const auto& [name, use] : threads) {
      if (use.cpu_seconds * cpu_scale >= 0.005 || use.switches * switch_scale >= 0.005)
        std::printf(" %s %.2f (%.2f)", name.c_str(), use.cpu_seconds * cpu_scale,
                    use.switches * switch_scale);
    }
    std::printf("\n");
  };
  for (const Path p : {kOurs, kService}) {
    const std::string name = kPathNames[p];
    if (!round[p].threads_per_gib.empty())
      print((name + " threads, cpu_s/GiB (cs/MiB)").c_str(), round[p].threads_per_gib, 1, 1.0 / 1024);
    print((name + " threads per round trip, cpu_us (cs)").c_str(), round[p].threads_per_round_trip, 1e6, 1);
  }
}

double Ratio(double part, double whole) {
  return whole > 0 ? 100 * part / whole : 0;
}

// The headline compares the service with the reference client; the tunnel with our client is a forwarder
// written for this benchmark, no upper bound for the service (which can beat it), shown second.
void PrintRound(const char* title, const Round& round, bool threads) {
  PrintTable(title, round);
  if (threads) PrintThreads(round);
  std::printf("per round trip, CPU us (context switches) of the client program:");
  for (const Path p : {kReference, kOurs, kService}) {
    std::printf(" %s %.0f (%.2f)%s", kPathNames[p], round[p].round_trip_cost.cpu_seconds * 1e6,
                round[p].round_trip_cost.switches, p == kService ? "\n" : ";");
  }
  const PathResult& service = round[kService];
  for (const Path against : {kReference, kOurs}) {
    const PathResult& tunnel = round[against];
    std::printf("service/%s throughput:", against == kReference ? "tunnel-reference" : "tunnel-zelto");
    for (std::size_t i = 0; i < kRuns.size(); ++i)
      std::printf(" %.0f%%", Ratio(service.mbps[i], tunnel.mbps[i]));
    std::printf("; added latency (p50, us): new connection %.0f, round trip %.0f\n",
                service.connect_us[0] - tunnel.connect_us[0],
                service.round_trip_us[0] - tunnel.round_trip_us[0]);
  }
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// A figure over the rounds: its median, lowest and highest.
struct Spread {
  double median = 0, low = 0, high = 0;
};

template <class Field>
Spread Over(const std::vector<Round>& rounds, Field field) {
  std::vector<double> values;
  for (const Round& r : rounds) values.push_back(field(r));
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {Median(values), *low, *high};
}

// Each figure's median over the rounds.
Round Medians(const std::vector<Round>& rounds) {
  Round median;
  for (int p = 0; p < kPaths; ++p) {
    const auto over = [&](auto field) {
      return Over(rounds, [&](const Round& r) { return field(r[p]); }).median;
    };
    for (std::size_t i = 0; i < kRuns.size(); ++i)
      median[p].mbps[i] = over([i](const PathResult& r) { return r.mbps[i]; });
    median[p].client_cpu_per_gib = over([](const PathResult& r) { return r.client_cpu_per_gib; });
    median[p].server_cpu_per_gib = over([](const PathResult& r) { return r.server_cpu_per_gib; });
    median[p].client_switches_per_mib = over([](const PathResult& r) { return r.client_switches_per_mib; });
    median[p].round_trip_cost = {over([](const PathResult& r) { return r.round_trip_cost.cpu_seconds; }),
                                 over([](const PathResult& r) { return r.round_trip_cost.switches; })};
    for (std::size_t i = 0; i < 3; ++i) {
      median[p].connect_us[i] = over([i](const PathResult& r) { return r.connect_us[i]; });
      median[p].round_trip_us[i] = over([i](const PathResult& r) { return r.round_trip_us[i]; });
    }
  }
  return median;
}

// The lowest and highest of the throughput and CPU figures, and the service's figures against the tunnel
// alone taken round by round (both measured minutes apart at most), as median [lowest, highest].
void PrintSpread(const std::vector<Round>& rounds) {
  std::printf("\nspread over %zu round(s): lowest-highest\n%-18s %13s %13s %13s %13s %13s %13s\n",
              rounds.size(), "path, Mbit/s", "up 1", "down 1", "up 4", "down 4", "cpu_s/GiB", "srv_s/GiB");
  // Whole numbers for throughput, hundredths for CPU.
  const auto range = [](const Spread& s, bool hundredths) {
    char text[32];
    if (hundredths) {
      std::snprintf(text, sizeof(text), "%.2f-%.2f", s.low, s.high);
    } else {
      std::snprintf(text, sizeof(text), "%.0f-%.0f", s.low, s.high);
    }
    std::printf(" %13s", text);
  };
  for (int p = 0; p < kPaths; ++p) {
    std::printf("%-18s", kPathNames[p]);
    for (std::size_t i = 0; i < kRuns.size(); ++i)
      range(Over(rounds, [&](const Round& r) { return r[p].mbps[i]; }), false);
    range(Over(rounds, [&](const Round& r) { return r[p].client_cpu_per_gib; }), true);
    range(Over(rounds, [&](const Round& r) { return r[p].server_cpu_per_gib; }), true);
    std::printf("\n");
  }
  const auto paired = [&](const char* what, Path against) {
    std::printf("service/%s throughput, per round:", what);
    for (std::size_t i = 0; i < kRuns.size(); ++i) {
      const Spread s =
          Over(rounds, [&](const Round& r) { return Ratio(r[kService].mbps[i], r[against].mbps[i]); });
      std::printf(" %s %.0f%% [%.0f, %.0f]", i == 0 ? "" : ",", s.median, s.low, s.high);
    }
    std::printf("\n");
  };
  paired("tunnel-reference", kReference);
  paired("tunnel-zelto", kOurs);
  const auto added = [&](const char* what, auto field) {
    const Spread versus_ours =
        Over(rounds, [&](const Round& r) { return field(r[kService]) - field(r[kOurs]); });
    const Spread versus_reference =
        Over(rounds, [&](const Round& r) { return field(r[kService]) - field(r[kReference]); });
    std::printf(
        "added %s latency (p50, us), per round, against the tunnel with the reference client: %.0f [%.0f, "
        "%.0f]; with zelto: %.0f [%.0f, %.0f]\n",
        what, versus_reference.median, versus_reference.low, versus_reference.high, versus_ours.median,
        versus_ours.low, versus_ours.high);
  };
  added("new-connection", [](const PathResult& r) { return r.connect_us[0]; });
  added("round-trip", [](const PathResult& r) { return r.round_trip_us[0]; });
  std::fflush(stdout);
}

// Every path measured; throughput only when iperf3 ran (not in latency-only rounds).
bool Complete(const Round& round, bool throughput_measured) {
  return std::all_of(round.begin(), round.end(), [&](const PathResult& r) {
    const bool moved = std::all_of(r.mbps.begin(), r.mbps.end(), [](double v) { return v > 0; });
    return (moved || !throughput_measured) && r.connect_us[0] > 0 && r.round_trip_us[0] > 0;
  });
}

// ---- Idle connections ----

// "7000,7010,...", as hold_connections.py takes them.
std::string HeldPortsText() {
  std::string text;
  for (const std::uint16_t port : kHeldPorts) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

// How many held connections the tunnel server still has open: its sockets to the echo servers' ports that
// a file still holds, from the TCP table of its namespace; -1 when that cannot be read.
long HeldAtTunnelServer(pid_t tunnel_server) {
  std::ifstream table("/proc/" + std::to_string(tunnel_server) + "/net/tcp");
  std::string line;
  if (!std::getline(table, line)) return -1;  // the header
  long held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto port =
        static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    // A socket its owner closed stays in the table for a while, with no file (inode 0).
    if (inode != "0" && std::find(kHeldPorts.begin(), kHeldPorts.end(), port) != kHeldPorts.end()) ++held;
  }
  return held;
}

// One count of idle connections through the tunnel.
struct IdleFigure {
  long before_kib = 0;       // the service's resident set before the connections
  long grown_kib = 0;        // the service's resident set grew by this much; 0: no figure
  long after_close_kib = 0;  // its resident set kAfterCloseWait after the holders' end
  double far_side_closed_s =
      -1;  // from the holders' end until the tunnel server had closed them all; -1: never
};

// The tunnel server ends a stream at its FIN, or with its whole session once that has been silent for the
// server's time-out (30 s and more): a service stopped before it passed on the holders' closes would leave
// their streams, and their sockets to the echo servers, open there that long, taking the files of the next
// count. So each service stays until the tunnel server has closed every held connection.
constexpr auto kFarSideWait = std::chrono::seconds(60);
// How long after the holders' end the service's resident set is read again: the memory of closed
// connections should be back with the system by then.
constexpr auto kAfterCloseWait = std::chrono::seconds(10);

// A fresh service's growth while `n` idle connections through the tunnel were held, and how long
// `tunnel_server` took to close them once they ended.
IdleFigure IdleGrowth(const std::filesystem::path& folder, const std::string& ca, pid_t tunnel_server,
                      int n) {
  const bench::ConnectedService service(
      {.folder = folder, .ca = ca, .tunnel_url = kTunnelUrl, .dns_upstream = std::string(kServer) + ":53"});
  if (!service.ok()) return {};
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the tunnel's start-up work settles
  const long before = ResidentKiB(service.pid());
  IdleFigure figure{.before_kib = before};
  {
    std::vector<std::unique_ptr<zt::ScriptServer>> holders;
    try {
      for (int held = 0; held < n; held += kHeldPerHolder) {
        const int count = std::min(kHeldPerHolder, n - held);
        holders.push_back(std::make_unique<zt::ScriptServer>(
            "hold_connections.py",
            std::vector<std::string>{kServer, HeldPortsText(), std::to_string(count)}));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      figure.grown_kib = ResidentKiB(service.pid()) - before;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%d connections: %s\n", n, e.what());
    }
  }
  const auto closing = Clock::now();
  while (HeldAtTunnelServer(tunnel_server) != 0 && Clock::now() - closing < kFarSideWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a table of thousands of lines
  }
  if (const long left = HeldAtTunnelServer(tunnel_server); left == 0) {
    figure.far_side_closed_s = std::chrono::duration<double>(Clock::now() - closing).count();
  } else {
    std::fprintf(stderr, "%d connections: the tunnel server still held %ld of them after %lld s\n", n, left,
                 static_cast<long long>(kFarSideWait.count()));
  }
  std::this_thread::sleep_until(closing + kAfterCloseWait);
  figure.after_close_kib = ResidentKiB(service.pid());
  return figure;
}

bool PrintIdleMemory(const zt::ScopedNetns& client, const std::filesystem::path& folder,
                     const std::string& ca, pid_t tunnel_server, const std::vector<int>& counts) {
  // Room in the source ports for the held connections.
  client.Sysctl("net/ipv4/ip_local_port_range", "1024 65535");
  std::printf("%-28s %12s %12s %12s %16s %18s\n", "idle connections (tunnel)", "RSS KiB", "grown KiB",
              "KiB/conn", "far side closed s", "RSS KiB 10 s after");
  bool ok = true;
  for (const int n : counts) {
    const IdleFigure figure = IdleGrowth(folder / ("idle-" + std::to_string(n)), ca, tunnel_server, n);
    ok = ok && figure.far_side_closed_s >= 0;
    if (figure.grown_kib <= 0) {
      std::fprintf(stderr, "%d connections: no figure\n", n);
      ok = false;
      continue;
    }
    std::printf("%-28d %12ld %12ld %12.1f %16.1f %18ld\n", n, figure.before_kib, figure.grown_kib,
                static_cast<double>(figure.grown_kib) / n, figure.far_side_closed_s, figure.after_close_kib);
    std::fflush(stdout);
  }
  return ok;
}

// None for words it does not know.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--no-deflate") {
      options.server_deflate = false;
    } else if (word == "--threads") {
      options.threads = true;
    } else if (word == "--connections" && i + 1 < argc) {
      for (std::stringstream list(argv[++i]); list.good();) {
        std::string count;
        std::getline(list, count, ',');
        if (std::atoi(count.c_str()) > 0) options.connections.push_back(std::atoi(count.c_str()));
      }
    } else if (!word.empty() &&
               std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) &&
               numbers.size() < 2) {
      // Seconds may be 0 (latency only); rounds at least 1.
      numbers.push_back(std::max(numbers.empty() ? 0 : 1, std::atoi(word.c_str())));
    } else {
      return std::nullopt;
    }
  }
  if (!numbers.empty()) options.seconds = numbers[0];
  if (numbers.size() > 1) options.rounds = numbers[1];
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  if (argc == 4 && std::string(argv[1]) == "forward") return bench::RunForwarder(argv[2], argv[3]);
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: vpn_bench [seconds per iperf3 run] [rounds] [--no-deflate] [--threads] "
                 "[--connections N[,N...]]\n");
    return 2;
  }
  const Options options = *parsed;
  zt::ScopedTempDir folder;
  const std::string log;  // the forwarders tell their failures on our standard error
  const auto certs = j6::testing::TestCerts();
  const std::string ca = (certs / "ca.pem").string();
  zt::ScopedEnv ca_env("J6_ANTIBLOCK_CA", ca);

  zt::ScopedNetns client("zvpnb");
  if (!options.connections.empty()) {
    // The held connections' files in the holders and the echo servers, which take this process's limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  zt::Internet internet(client, {.hosts = {kServer}, .who_ports = {kHeldPorts.begin(), kHeldPorts.end()}});
  auto peer = zt::RunInNetns(internet.tunnel(), [&] {
    return std::make_unique<j6::testing::J6Peer>(std::vector<std::string>{
        "-wss", std::string(zt::kTunnelPeerHost) + ":8443", "-cert", (certs / "server.pem").string(), "-key",
        (certs / "server.key").string(), "-allow", "198.51.100.0/24", "-log-frames=false", "-log-ws=false",
        "-deflate", options.server_deflate ? "accept" : "off"});
  });
  zt::ScopedNetnsEntry inside(client);
  client.Sysctl("net/ipv4/conf/all/rp_filter", "0");
  if (!options.connections.empty())
    return PrintIdleMemory(client, folder.path(), ca, peer->Pid(), options.connections) ? 0 : 1;
  const Target direct{kServer, zt::kIperfPort, kEchoPort};

  std::printf(
      "vpn_bench: %d s per iperf3 run, %d round(s), tunnel server's compression %s; load average at "
      "start: ",
      options.seconds, options.rounds, options.server_deflate ? "on" : "off");
  std::fflush(stdout);
  (void)zt::RunProgram({"cat", "/proc/loadavg"});

  // Each path's measure, started in the calling thread's namespace.
  const std::array<std::function<PathResult(int)>, kPaths> measures = {
      [&](int) { return Measure(internet, direct, options, -1, -1, -1); },
      [&](int) {
        const Forwarders reference = StartForwarders(
            [&](const std::string& target) {
              return std::vector<std::string>{J6_TESTD, "client", "-url",    kTunnelUrl, "-ca",
                                              ca,       "-mode",  "forward", "-target",  target};
            },
            log);
        return Measure(internet, reference.target, options, reference.iperf->pid(), reference.echo->pid(),
                       peer->Pid());
      },
      [&](int) {
        const Forwarders ours = StartForwarders(
            [&](const std::string& target) {
              return std::vector<std::string>{"/proc/self/exe", "forward", kTunnelUrl, target};
            },
            log);
        return Measure(internet, ours.target, options, ours.iperf->pid(), ours.echo->pid(), peer->Pid());
      },
      [&](int r) {
        const bench::ConnectedService service({.folder = folder.path() / ("service-" + std::to_string(r)),
                                               .ca = ca,
                                               .tunnel_url = kTunnelUrl,
                                               .dns_upstream = std::string(kServer) + ":53"});
        return service.ok() ? Measure(internet, direct, options, service.pid(), service.pid(), peer->Pid())
                            : PathResult{};
      },
  };

  std::vector<Round> results;
  bool ok = true;
  for (int r = 0; r < options.rounds; ++r) {
    // Round r starts with path r: every path meets the load of every place in the order.
    Round round;
    for (int i = 0; i < kPaths; ++i) {
      const int p = (r + i) % kPaths;
      round[p] = measures[p](r);
    }
    ok = ok && Complete(round, options.seconds > 0);
    PrintRound(("round " + std::to_string(r + 1)).c_str(), round, options.threads);
    results.push_back(round);
  }
  PrintRound(("medians over " + std::to_string(options.rounds) + " round(s)").c_str(), Medians(results),
             false);
  PrintSpread(results);
  return ok ? 0 : 1;
}
