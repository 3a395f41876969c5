// Traffic capture against the plain uplink, in one run: iperf3 from a client namespace to the "internet"
// namespace's iperf3 servers (both directions; several streams as that many iperf3 pairs at once), first
// over the veth pair alone, then through the adapter, the user-space stack, the relay and the dispatcher,
// which dials the server directly (a DIRECT rule) by the interface-bound dialer. Then the memory the
// capture spends per idle connection: the resident set of a fresh process running the capture before and
// after another process opens 1,000 (then, in another fresh process, 10,000) connections through it. For each
// run through the capture, the CPU its threads spent per GiB moved and their context switches per MiB, by
// thread name: the stack thread, the adapter writers and the network threads carrying the relay. Needs root
// (TUN device, namespaces).
//
//   build/bench/capture_bench [seconds per iperf3 run, default 5] [--connections N[,N...]] [--memory-only]
//
// --connections: the counts of idle connections measured (default 1000,10000); they take turns over four
// server ports, so 100,000 fit in the source ports. --memory-only: no iperf3 runs.
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/process_cpu.h"
#include "client/service/common/owned.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/network/tun/dispatch/relay.h"
#include "client/service/core/network/tun/dispatch/splited_proxy.h"
#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "tests/support/internet_ns.h"
#include "tests/support/netns_network.h"
#include "tests/support/program_data.h"
#include "tests/support/script_server.h"

namespace {

namespace asio = boost::asio;
namespace common = zelto::common;
namespace tun = zelto::tun;
namespace zt = zelto::testing;

constexpr char kServer[] = "198.51.100.20";
constexpr char kWhoPorts[] = "7010,7011,7012,7013";

// The service's dialer and breaker, which the default dispatcher dependencies reach, and lwIP's thread.
struct ServiceDialer {
  tun::RunningLwip lwip;
  tun::testing::InstalledDialer dialer;
  tun::udpCircuitBreaker breaker;
  common::Installation<tun::udpCircuitBreaker> breaker_installed{breaker};
};

// The capture as the service runs it, with every flow sent DIRECT.
class DirectCapture {
 public:
  DirectCapture() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "net");
        io_.run();
      });
    }
    tun::SplitedProxyDeps deps = tun::DefaultSplitedProxyDeps();
    deps.match = [](std::string_view) { return zelto::rule::Target::Direct; };
    deps.breaker = &breaker_;
    deps.initDNSDialer = [](const std::shared_ptr<tun::TunnelProxy>&) {};
    relay_->SetDialer(
        std::make_shared<tun::SplitedProxy>(std::make_shared<tun::testing::FakeTunnel>("tunnel"), deps));
  }
  ~DirectCapture() {
    capture_.stopTunDevice();
    relay_->ClearDialer();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  bool Start(const std::string& ns) {
    if (!capture_.startTunDevice(io_.get_executor(), relay_).ok()) return false;
    tun::RouteThroughAdapter(ns, capture_.DeviceName());
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  tun::udpCircuitBreaker breaker_;
  std::shared_ptr<tun::Relay> relay_ = std::make_shared<tun::Relay>(io_.get_executor());
  tun::TunCapture capture_;
};

struct IperfResult {
  double bits_per_second = 0;
  double bytes = 0;
};

// What the receiving side counted in one iperf3 run over one connection to `port`; zeros when it failed.
IperfResult IperfStream(int seconds, std::uint16_t port, bool reverse) {
  std::vector<std::string> argv = {
      "iperf3", "-c", kServer, "-p", std::to_string(port), "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  try {
    const auto result = nlohmann::json::parse(zt::CaptureProgram(argv));
    const auto& received = result["end"]["sum_received"];
    return {received.value("bits_per_second", 0.0), received.value("bytes", 0.0)};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3: %s\n", e.what());
    return {};
  }
}

// The sum over `streams` connections, each its own iperf3 client and server running at once: iperf3
// 3.12 sends every stream of one test from a single thread, which would measure that thread rather than
// the path once several streams are faster than one core can send.
IperfResult Iperf(const zt::Internet& internet, int seconds, int streams, bool reverse) {
  if (!internet.WaitIperfIdle()) std::fprintf(stderr, "iperf3: a server is still busy\n");
  std::vector<IperfResult> results(static_cast<std::size_t>(streams));
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&results, i, seconds, reverse] {
      results[static_cast<std::size_t>(i)] =
          IperfStream(seconds, static_cast<std::uint16_t>(zt::kIperfPort + i), reverse);
    });
  }
  for (auto& client : clients) client.join();
  IperfResult sum;
  for (const IperfResult& result : results) {
    if (result.bytes <= 0) return {};  // a failed stream fails the run
    sum.bits_per_second += result.bits_per_second;
    sum.bytes += result.bytes;
  }
  return sum;
}

// CPU milliseconds per GiB and context switches per MiB of each thread name over one run of `bytes`.
using ThreadUses = std::map<std::string, ThreadUse>;
void PrintThreadCost(const char* run, const ThreadUses& before, const ThreadUses& after, double bytes) {
  if (bytes <= 0) return;
  std::printf("%-26s", run);
  for (const char* name : {"tcpip-stack", "adapter-writer", "net"}) {
    const auto b = before.find(name), a = after.find(name);
    if (a == after.end()) continue;
    const ThreadUse was = b == before.end() ? ThreadUse{} : b->second;
    std::printf(" %14.0f %8.1f", (a->second.cpu_seconds - was.cpu_seconds) * 1e3 / (bytes / (1 << 30)),
                (a->second.switches - was.switches) / (bytes / (1 << 20)));
  }
  std::printf("\n");
}

}  // namespace

// A fresh capture in this process (started inside the client namespace `ns`): prints by how many KiB its
// resident set grew while another process held `n` connections through it; 0 when they failed.
int RunIdle(const std::string& ns, int n) {
  // The figure goes to the parent's pipe; the log, which writes to standard output, goes nowhere.
  FILE* figure = fdopen(dup(STDOUT_FILENO), "w");
  dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
  ServiceDialer service;
  tun::DefaultDialer().SetInterface("cl0", static_cast<std::int32_t>(if_nametoindex("cl0")));
  DirectCapture capture;
  if (!capture.Start(ns)) {
    std::fprintf(stderr, "capture did not start\n");
    return 1;
  }
  const long before = ResidentKiB(getpid());
  long grown = 0;
  try {
    zt::ScriptServer holder("hold_connections.py", {kServer, kWhoPorts, std::to_string(n)});
    grown = ResidentKiB(getpid()) - before;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%d connections: %s\n", n, e.what());
  }
  std::fprintf(figure, "%ld\n", grown);
  std::fclose(figure);
  return grown > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  if (argc == 4 && std::string(argv[1]) == "idle") return RunIdle(argv[2], std::atoi(argv[3]));
  int seconds = 5;
  bool iperf = true;
  std::vector<int> counts = {1000, 10000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory-only") {
      iperf = false;
    } else if (arg == "--connections" && i + 1 < argc) {
      counts.clear();
      for (std::stringstream list(argv[++i]); list.good();) {
        std::string count;
        std::getline(list, count, ',');
        if (std::atoi(count.c_str()) > 0) counts.push_back(std::atoi(count.c_str()));
      }
    } else if (std::atoi(arg.c_str()) > 0) {
      seconds = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: capture_bench [seconds] [--connections N[,N...]] [--memory-only]\n");
      return 2;
    }
  }
  // Room for the held connections on each side of the relay, in this process and in the servers and
  // clients it starts: as root the hard limit goes up to what 100,000 need, else the soft one to it.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = std::max<rlim_t>(files.rlim_max, 256 * 1024);
  if (const rlimit raised{wanted, wanted}; setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  zt::ScopedNetns client("zcapb");
  zt::Internet internet(client,
                        {.hosts = {kServer}, .who_ports = {7010, 7011, 7012, 7013}, .iperf_servers = 4});
  zt::ScopedNetnsEntry inside(client);
  client.Sysctl("net/ipv4/conf/all/rp_filter", "0");
  client.Sysctl("net/ipv4/ip_local_port_range", "1024 65535");  // both the clients and the relay's dials
  ServiceDialer service;
  tun::DefaultDialer().SetInterface("cl0", static_cast<std::int32_t>(if_nametoindex("cl0")));

  // Upload and download in bits per second, for one and for four streams.
  constexpr int kStreams[] = {1, 4};
  struct Rates {
    double up = 0, down = 0;
  };
  // Each run's thread use, for the runs through the capture.
  struct Cost {
    std::string run;
    ThreadUses before, after;
    double bytes = 0;
  };
  std::vector<Cost> costs;
  const auto measure = [&] {
    std::vector<Rates> rates;
    for (const int streams : kStreams) {
      Rates rate;
      for (const bool reverse : {false, true}) {
        Cost cost;
        cost.run = std::to_string(streams) + (reverse ? " stream(s) download" : " stream(s) upload");
        cost.before = ThreadUseByName(getpid());
        const IperfResult result = Iperf(internet, seconds, streams, reverse);
        cost.after = ThreadUseByName(getpid());
        cost.bytes = result.bytes;
        costs.push_back(std::move(cost));
        (reverse ? rate.down : rate.up) = result.bits_per_second;
      }
      rates.push_back(rate);
    }
    return rates;
  };
  bool ok = true;
  if (iperf) {
    const std::vector<Rates> plain = measure();
    costs.clear();
    std::vector<Rates> captured;
    {
      // Gone before the memory runs, whose captures take the same adapter routes.
      DirectCapture capture;
      if (!capture.Start(client.name())) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
      }
      captured = measure();
    }

    std::printf("%-30s %10s %10s %10s %10s\n", "TCP, Mbit/s", "upload", "download", "up/veth", "down/veth");
    for (std::size_t i = 0; i < plain.size(); ++i) {
      std::printf("%d stream(s), veth only          %10.0f %10.0f\n", kStreams[i], plain[i].up / 1e6,
                  plain[i].down / 1e6);
      std::printf("%d stream(s), adapter+stack+relay %9.0f %10.0f %9.0f%% %9.0f%%\n", kStreams[i],
                  captured[i].up / 1e6, captured[i].down / 1e6, 100 * captured[i].up / plain[i].up,
                  100 * captured[i].down / plain[i].down);
      ok = ok && plain[i].up > 0 && plain[i].down > 0 && captured[i].up > 0 && captured[i].down > 0;
    }
    std::printf("\n%-26s %23s %23s %23s\n%-26s", "through the capture", "stack thread", "adapter writers",
                "network threads", "");
    for (int i = 0; i < 3; ++i) std::printf(" %14s %8s", "CPU ms/GiB", "csw/MiB");
    std::printf("\n");
    for (const Cost& cost : costs) PrintThreadCost(cost.run.c_str(), cost.before, cost.after, cost.bytes);
    std::fflush(stdout);
  }

  std::printf("\n%-28s %12s %12s\n", "idle connections", "RSS KiB", "KiB/conn");
  for (const int n : counts) {
    // Each count in a process of its own, started in this namespace: memory the capture freed in earlier
    // runs would otherwise be taken again without showing.
    std::string line;
    bench::Child idle({"/proc/self/exe", "idle", client.name(), std::to_string(n)}, "", &line);
    const long grown = std::strtol(line.c_str(), nullptr, 10);
    if (line.empty() || grown <= 0) {
      std::fprintf(stderr, "%d connections: no figure\n", n);
      ok = false;
      continue;
    }
    std::printf("%-28d %12ld %12.1f\n", n, grown, static_cast<double>(grown) / n);
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
