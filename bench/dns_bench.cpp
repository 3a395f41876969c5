// Queries per second of the service's DNS answers beside dnsmasq's, cache hits and misses, asked one at a
// time by the same client, in two settings:
//
// - Manager*, Dnsmasq*: the DNS manager behind a loopback UDP front written for this benchmark (below),
//   beside dnsmasq answering from its cache; misses ask an origin dnsmasq over loopback. The manager's
//   own cost, without the capture.
// - Vpn*: the real path. The service runs in a client namespace, connected through j6-testd
//   (tests/support/internet_ns.h, bench/connected_service.h); queries go to the name server the service
//   wrote into its resolver file, as an application's do, so they cross the TUN device and the capture,
//   and misses go through the tunnel to an origin in the internet namespace: unbound, which serves each
//   TCP connection without a process of its own (dnsmasq forks one per connection, which would make the
//   misses measure the origin). Beside it a caching dnsmasq in the client namespace on loopback asks the
//   same origin over the uplink (bound to it, so the VPN's routes do not take it), and the baseline of
//   the misses: a plain client asking the origin over a new TCP connection per query, which the VPN
//   carries through the same TUN device and tunnel, so ours against it is the service's own cost of a
//   miss. Needs root; the service runs, in PID and mount namespaces of its own, from the first Vpn
//   benchmark to the end of the program.
//
// Each benchmark runs 5 repetitions of at least 2 s, the repetitions of all benchmarks shuffled (the
// machine's load drifts), and shows their median and spread (stddev, cv, min, max); the last lines put
// each of ours against dnsmasq in the same setting, and the VPN misses against the new-connection
// baseline. Beside the rate, each side's CPU time and context
// switches per query (server_us, server_cs): for the manager the threads of this process but the
// client's, for the service all of its threads, for dnsmasq the caching dnsmasq.
//
//   build/bench/dns_bench
//   build/bench/dns_bench --benchmark_filter=-Vpn      the loopback setting alone, without root
//   build/bench/dns_bench --benchmark_repetitions=9 --benchmark_min_time=3
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/connected_service.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/testing/resolver_fixture.h"
#include "client/service/core/dns/wire_codec.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/log/log.h"
#include "tests/support/internet_ns.h"
#include "tests/support/netns_fixture.h"
#include "tests/support/netns_network.h"
#include "tests/support/program_data.h"
#include "tests/support/test_support.h"

namespace zelto::dns {
namespace {

namespace zt = zelto::testing;

// Room for every name a run asks, so that misses measure the upstream question, not evictions from a
// full cache (a run of 5 repetitions of 2 s asks up to ~150,000 names; the service's own cache holds
// 5,000 of its slower misses).
constexpr int kCacheEntries = 200'000;
std::string DnsmasqCacheSize() {
  return "--cache-size=" + std::to_string(kCacheEntries);
}

// Serves the manager on a loopback UDP port the way the relay engine serves a hijacked flow: every
// datagram goes through one packet connection, and its reply back to the sender. The engine reaches the
// manager without any socket, so the front adds the least it can, as many system calls as dnsmasq spends
// on a cached answer: a blocking receive, one round of the event loop that runs the manager's steps on
// this thread (where a miss also waits for its upstream), and a send.
class ManagerFront {
 public:
  explicit ManagerFront(DNSManager& manager)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        conn_(NewDNSPacketConnWithAddrs(manager, io_.get_executor(), manager.virtualDNSAddr())) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const timeval tick{0, 200'000};  // how soon a stop is seen while nobody asks
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    boost::asio::co_spawn(io_, Exchanges(), boost::asio::detached);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ManagerFront() {
    stopping_ = true;
    thread_.join();
    conn_->Close();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stopping_) {
      sockaddr_storage sender{};
      socklen_t sender_length = sizeof(sender);
      const ssize_t n = recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                 &sender_length);
      if (n < 0) continue;  // the tick, or a signal
      // A reply that cannot be sent is a lost datagram, as on the wire.
      if (const std::optional<size_t> reply = Answer(static_cast<size_t>(n))) {
        sendto(fd_, buffer_.data(), *reply, 0, reinterpret_cast<sockaddr*>(&sender), sender_length);
      }
    }
  }

  // Hands the query in the buffer to the exchange loop and runs the event loop until it has answered;
  // the reply's length in the buffer, or nothing when the connection gave none.
  std::optional<size_t> Answer(size_t query_size) {
    answered_ = false;
    queries_.try_send(boost::system::error_code(), query_size);
    while (!answered_) io_.run_one();
    return reply_size_;
  }

  boost::asio::awaitable<void> Exchanges() {
    for (;;) {
      const auto [error, query_size] =
          co_await queries_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      reply_size_ = std::nullopt;
      common::Result<size_t> written =
          co_await conn_->WriteTo(std::span(buffer_.data(), query_size), conn_->LocalAddr());
      if (written) {
        common::Result<PacketRead> read = co_await conn_->ReadFrom(buffer_);
        if (read) reply_size_ = read->size;
      }
      answered_ = true;
    }
  }

  boost::asio::io_context io_;
  // run_one waits while a miss is out, and never finds the loop stopped for want of work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  const int fd_;
  int port_ = 0;
  std::shared_ptr<dnsPacketConn> conn_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65535);
  boost::asio::experimental::channel<void(boost::system::error_code, size_t)> queries_{io_, 1};
  std::optional<size_t> reply_size_;
  bool answered_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Asks one question at a time; true when a reply with the query's id and an answer came back.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool Ask(const std::string& name) = 0;

 protected:
  // The next question for `name`, under the next id.
  common::Result<std::vector<uint8_t>> NextQuery(const std::string& name) {
    return PackMessage(*testing::MakeQuery(name, LDNS_RR_TYPE_A, ++next_id_));
  }
  uint16_t id() const { return next_id_; }
  static bool Answered(const uint8_t* reply, ssize_t n, uint16_t id) {
    return n >= 12 && (reply[0] << 8 | reply[1]) == id && (reply[6] << 8 | reply[7]) > 0;
  }

 private:
  uint16_t next_id_ = 0;
};

// A connected UDP client; its socket lives in the namespace of the thread that made it.
class UdpClient final : public Client {
 public:
  UdpClient(const std::string& host, int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const timeval timeout{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~UdpClient() override { close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  bool Ask(const std::string& name) override {
    const common::Result<std::vector<uint8_t>> query = NextQuery(name);
    if (!query || send(fd_, query->data(), query->size(), 0) < 0) return false;
    uint8_t reply[4096];
    return Answered(reply, recv(fd_, reply, sizeof(reply), 0), id());
  }

 private:
  int fd_;
};

// A client that opens a new TCP connection for every question, as the service does towards its
// upstream for a miss, and closes it after the answer. Its sockets are made in the namespace of the
// thread that made the client, whichever thread asks.
class NewConnectionClient final : public Client {
 public:
  NewConnectionClient(const std::string& host, int port)
      : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address_.sin_addr);
  }
  ~NewConnectionClient() override { close(home_); }
  NewConnectionClient(const NewConnectionClient&) = delete;
  NewConnectionClient& operator=(const NewConnectionClient&) = delete;

  bool Ask(const std::string& name) override {
    const common::Result<std::vector<uint8_t>> query = NextQuery(name);
    if (!query) return false;
    const int fd = SocketAtHome();
    if (fd < 0) return false;
    const timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<uint8_t> frame = {static_cast<uint8_t>(query->size() >> 8),
                                  static_cast<uint8_t>(query->size() & 0xff)};
    frame.insert(frame.end(), query->begin(), query->end());
    bool answered = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) == 0 &&
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      uint8_t reply[4096];
      size_t got = 0;
      // Until the length prefix and the message it announces are in.
      while (got < 2 || got < 2 + static_cast<size_t>(reply[0] << 8 | reply[1])) {
        const ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      answered = got >= 2 && Answered(reply + 2, static_cast<ssize_t>(got - 2), id());
    }
    close(fd);
    return answered;
  }

 private:
  // A TCP socket of the client's namespace: the asking thread steps into it for the socket call only.
  int SocketAtHome() const {
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0 || setns(home_, CLONE_NEWNET) != 0) {
      if (here >= 0) close(here);
      return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)setns(here, CLONE_NEWNET);
    close(here);
    return fd;
  }

  const int home_;
  sockaddr_in address_{};
};

// CPU time and context switches of a process's threads, read from /proc; `skip_tid` is left out.
struct ThreadUsage {
  double cpu_ns = 0;
  double switches = 0;

  static ThreadUsage Of(pid_t pid, pid_t skip_tid) {
    ThreadUsage usage;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      if (task.path().filename() == std::to_string(skip_tid)) continue;
      std::ifstream schedstat(task.path() / "schedstat");
      double on_cpu = 0;
      if (schedstat >> on_cpu) usage.cpu_ns += on_cpu;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos)
          usage.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
    return usage;
  }
};

// One side of a benchmark: its client, asking from the side's namespace, and whose CPU it costs.
struct Side {
  std::unique_ptr<Client> client;
  pid_t server = -1;
  pid_t skip_tid = -1;  // the client's own thread when it runs inside the server's process
};

// The loopback setting, started once: an origin that knows every name under bench.test, a caching dnsmasq
// in front of it, and the manager with the origin as its DIRECT upstream.
struct LoopbackPeers {
  LoopbackPeers()
      : origin({"--address=/bench.test/192.0.2.1", "--local-ttl=3600"}),
        cache({"--server=127.0.0.1#" + std::to_string(origin.port()), DnsmasqCacheSize()}),
        manager(Config(origin.Address()),
                std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
                pools.threads()),
        front(manager) {}
  static ManagerConfig Config(const std::string& upstream) {
    ManagerConfig config;
    config.DirectUpstreams = {{"origin", upstream}};
    config.ProxyUpstreams = config.DirectUpstreams;
    config.CacheConfig.MaxEntries = kCacheEntries;
    return config;
  }
  bool ready() const { return origin.ready() && cache.ready(); }
  Side Manager() const {
    return {std::make_unique<UdpClient>("127.0.0.1", front.port()), getpid(), gettid()};
  }
  Side Dnsmasq() const { return {std::make_unique<UdpClient>("127.0.0.1", cache.port()), cache.pid()}; }

  testing::Dnsmasq origin;
  testing::Dnsmasq cache;
  testing::CleanupPools pools;
  DNSManager manager;
  ManagerFront front;
};

// The VPN setting: an origin unbound in the internet namespace, j6-testd in the tunnel namespace, and in
// the client namespace the connected service and a caching dnsmasq.
class VpnPeers {
 public:
  VpnPeers() {
    const auto certs = j6::testing::TestCerts();
    origin_ = zt::RunInNetns(internet_.internet(), [] {
      return std::make_unique<testing::Unbound>(std::vector<std::string>{"\"bench.test.\" redirect"},
                                                std::vector<std::string>{"bench.test. 3600 IN A 192.0.2.1"},
                                                std::vector<std::string>{kOriginHost});
    });
    const std::string upstream = std::string(kOriginHost) + ":" + std::to_string(origin_->port());
    tunnel_ = zt::RunInNetns(internet_.tunnel(), [&] {
      return std::make_unique<j6::testing::J6Peer>(
          std::vector<std::string>{"-wss", std::string(zt::kTunnelPeerHost) + ":8443", "-cert",
                                   (certs / "server.pem").string(), "-key", (certs / "server.key").string(),
                                   "-allow", "198.51.100.0/24", "-log-frames=false", "-log-ws=false"});
    });
    client_.Sysctl("net/ipv4/conf/all/rp_filter", "0");
    cache_ = zt::RunInNetns(client_, [&] {
      // Bound to the uplink: the VPN's routes would otherwise carry dnsmasq's own questions.
      return std::make_unique<testing::Dnsmasq>(
          std::vector<std::string>{"--server=" + std::string(kOriginHost) + "#" +
                                       std::to_string(origin_->port()) + "@" + zt::DocumentationUplink().name,
                                   DnsmasqCacheSize()});
    });
    service_ = zt::RunInNetns(client_, [&] {
      return std::make_unique<bench::ConnectedService>(
          bench::ServiceOptions{.folder = folder_.path() / "service",
                                .ca = (certs / "ca.pem").string(),
                                .tunnel_url = kTunnelUrl,
                                .dns_upstream = upstream});
    });
    nameserver_ = service_->NameServer();
  }
  ~VpnPeers() {
    zt::RunInNetns(client_, [this] { service_.reset(); });
  }
  VpnPeers(const VpnPeers&) = delete;
  VpnPeers& operator=(const VpnPeers&) = delete;

  // Empty when everything runs; otherwise what does not.
  std::string Failure() const {
    if (!origin_->ready()) return "unbound did not start";
    if (!cache_->ready()) return "dnsmasq did not start";
    if (!service_->ok()) return "the service did not connect";
    if (nameserver_.empty()) return "the service wrote no name server";
    return "";
  }
  Side Service() { return {ClientInside(nameserver_, 53), service_->pid()}; }
  Side Dnsmasq() { return {ClientInside("127.0.0.1", cache_->port()), cache_->pid()}; }
  // The service's CPU beside it: what the VPN spends carrying the connections.
  Side NewConnections() {
    return {zt::RunInNetns(
                client_, [&] { return std::make_unique<NewConnectionClient>(kOriginHost, origin_->port()); }),
            service_->pid()};
  }

 private:
  static constexpr char kOriginHost[] = "198.51.100.53";
  static constexpr char kTunnelUrl[] = "j6wss://bench@tunnel.test:8443/?addrs=192.0.2.2:8443";

  std::unique_ptr<Client> ClientInside(const std::string& host, int port) {
    return zt::RunInNetns(client_, [&] { return std::make_unique<UdpClient>(host, port); });
  }

  zt::ScopedTempDir folder_;
  zt::ScopedNetns client_{"zdnsb"};
  zt::Internet internet_{client_, {.hosts = {kOriginHost}, .iperf_servers = 0}};
  std::unique_ptr<testing::Unbound> origin_;
  std::unique_ptr<j6::testing::J6Peer> tunnel_;
  std::unique_ptr<testing::Dnsmasq> cache_;
  std::unique_ptr<bench::ConnectedService> service_;
  std::string nameserver_;
};

// The benchmarks and the peers they share, each setting started by its first benchmark and ended with
// this object.
class Benchmarks {
 public:
  void Register() {
    struct Entry {
      const char* name;
      std::function<std::optional<Side>(benchmark::State&)> side;
      bool hits;
    };
    const Entry entries[] = {
        {"BM_ManagerCacheHit", [this](benchmark::State& s) { return Loopback(s, &LoopbackPeers::Manager); },
         true},
        {"BM_DnsmasqCacheHit", [this](benchmark::State& s) { return Loopback(s, &LoopbackPeers::Dnsmasq); },
         true},
        {"BM_ManagerCacheMiss", [this](benchmark::State& s) { return Loopback(s, &LoopbackPeers::Manager); },
         false},
        {"BM_DnsmasqCacheMiss", [this](benchmark::State& s) { return Loopback(s, &LoopbackPeers::Dnsmasq); },
         false},
        {"BM_VpnServiceCacheHit", [this](benchmark::State& s) { return Vpn(s, &VpnPeers::Service); }, true},
        {"BM_VpnDnsmasqCacheHit", [this](benchmark::State& s) { return Vpn(s, &VpnPeers::Dnsmasq); }, true},
        {"BM_VpnServiceCacheMiss", [this](benchmark::State& s) { return Vpn(s, &VpnPeers::Service); }, false},
        {"BM_VpnDnsmasqCacheMiss", [this](benchmark::State& s) { return Vpn(s, &VpnPeers::Dnsmasq); }, false},
        {"BM_VpnNewTcpConnection", [this](benchmark::State& s) { return Vpn(s, &VpnPeers::NewConnections); },
         false},
    };
    for (const Entry& entry : entries) {
      benchmark::RegisterBenchmark(entry.name,
                                   [this, side = entry.side, hits = entry.hits](benchmark::State& state) {
                                     if (std::optional<Side> asked = side(state)) Run(state, *asked, hits);
                                   })
          ->UseRealTime()
          ->ComputeStatistics(
              "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
          ->ComputeStatistics(
              "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
    }
  }

 private:
  std::optional<Side> Loopback(benchmark::State& state, Side (LoopbackPeers::*side)() const) {
    if (loopback_ == nullptr) loopback_ = std::make_unique<LoopbackPeers>();
    if (!loopback_->ready()) {
      state.SkipWithError("dnsmasq did not start");
      return std::nullopt;
    }
    return ((*loopback_).*side)();
  }

  std::optional<Side> Vpn(benchmark::State& state, Side (VpnPeers::*side)()) {
    if (geteuid() != 0) {
      state.SkipWithError("needs root");
      return std::nullopt;
    }
    if (vpn_ == nullptr) vpn_ = std::make_unique<VpnPeers>();
    if (const std::string failure = vpn_->Failure(); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return std::nullopt;
    }
    return ((*vpn_).*side)();
  }

  // Asks one name again and again (hits, after one query that fills the cache) or a new name each time
  // (misses, every run under names of its own).
  void Run(benchmark::State& state, Side& side, bool hits) {
    const std::string miss_suffix = ".r" + std::to_string(++runs_) + ".bench.test.";
    // The first query of a run also sets up the path (the tunnel's DNS exchange for misses).
    if (!side.client->Ask(hits ? "hit.bench.test." : "warm" + miss_suffix)) {
      state.SkipWithError("warm-up query failed");
      return;
    }
    const ThreadUsage before = ThreadUsage::Of(side.server, side.skip_tid);
    uint64_t serial = 0;
    for (auto _ : state) {
      const std::string name = hits ? "hit.bench.test." : "n" + std::to_string(++serial) + miss_suffix;
      if (!side.client->Ask(name)) {
        state.SkipWithError("query failed");
        break;
      }
    }
    const ThreadUsage after = ThreadUsage::Of(side.server, side.skip_tid);
    const auto queries = static_cast<double>(state.iterations());
    state.counters["qps"] = benchmark::Counter(queries, benchmark::Counter::kIsRate);
    state.counters["server_us"] = (after.cpu_ns - before.cpu_ns) / 1000 / queries;
    state.counters["server_cs"] = (after.switches - before.switches) / queries;
  }

  std::unique_ptr<LoopbackPeers> loopback_;
  std::unique_ptr<VpnPeers> vpn_;
  int runs_ = 0;
};

// The console's report, and at the end each of ours against dnsmasq in the same setting: the medians'
// ratio of queries per second, with both ranges over the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto qps = run.counters.find("qps");
      if (run.run_type == Run::RT_Aggregate && qps != run.counters.end())
        qps_[run.run_name.function_name][run.aggregate_name] = qps->second.value;
    }
  }

  void PrintRatios() {
    const char* pairs[][4] = {{"loopback, hits", "BM_ManagerCacheHit", "dnsmasq", "BM_DnsmasqCacheHit"},
                              {"loopback, misses", "BM_ManagerCacheMiss", "dnsmasq", "BM_DnsmasqCacheMiss"},
                              {"VPN, hits", "BM_VpnServiceCacheHit", "dnsmasq", "BM_VpnDnsmasqCacheHit"},
                              {"VPN, misses", "BM_VpnServiceCacheMiss", "dnsmasq", "BM_VpnDnsmasqCacheMiss"},
                              {"VPN, misses", "BM_VpnServiceCacheMiss", "new TCP", "BM_VpnNewTcpConnection"}};
    std::printf("\nqueries per second, median [min-max] over the repetitions; ours/theirs of the medians\n");
    for (const auto& [setting, ours, who, theirs] : pairs) {
      if (!qps_.contains(ours) || !qps_.contains(theirs)) continue;
      auto& a = qps_[ours];
      auto& b = qps_[theirs];
      std::printf("%-17s ours %8.0f [%.0f-%.0f]  %-7s %8.0f [%.0f-%.0f]  ratio %.2f\n", setting, a["median"],
                  a["min"], a["max"], who, b["median"], b["min"], b["max"],
                  b["median"] > 0 ? a["median"] / b["median"] : 0);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::map<std::string, double>> qps_;
};

// The run's flags: these defaults, then the caller's, which override them.
std::vector<std::string> FlagsWithDefaults(int argc, char** argv) {
  std::vector<std::string> flags = {argv[0], "--benchmark_repetitions=5", "--benchmark_min_time=2",
                                    "--benchmark_enable_random_interleaving=true",
                                    "--benchmark_display_aggregates_only=true"};
  flags.insert(flags.end(), argv + 1, argv + argc);
  return flags;
}

}  // namespace
}  // namespace zelto::dns

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  zelto::log::SetLogLevel("ERROR");
  std::vector<std::string> flags = zelto::dns::FlagsWithDefaults(argc, argv);
  std::vector<char*> args;
  for (std::string& flag : flags) args.push_back(flag.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  zelto::dns::Benchmarks benchmarks;
  benchmarks.Register();
  zelto::dns::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
