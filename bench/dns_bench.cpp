// Queries per second of the virtual resolver's UDP path on loopback, cache hits and misses, beside
// dnsmasq answering the same names from its own cache. Each side runs behind its own loopback UDP port
// and is asked by the same client, one query at a time; misses ask an origin dnsmasq over loopback.
// Beside the rate, each side's CPU time and context switches per query (server_us, server_cs): the
// threads of this process but the client's for the manager, the caching dnsmasq for dnsmasq.
//
//   build/bench/dns_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/dns_test_fakes.h"
#include "client/service/core/dns/dns_test_packets.h"
#include "client/service/core/dns/dns_test_resolvers.h"
#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/wire_codec.h"
#include "client/service/log/log.h"

namespace zelto::dns {
namespace {

using boost::asio::ip::udp;

// Serves the manager on a loopback UDP port the way the relay engine serves a hijacked flow: every
// datagram goes through one packet connection, and its reply back to the sender.
class ManagerFront {
 public:
  explicit ManagerFront(DNSManager& manager)
      : socket_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        conn_(NewDNSPacketConnWithAddrs(manager, io_.get_executor(), manager.virtualDNSAddr())) {
    boost::asio::co_spawn(io_, Serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManagerFront() {
    conn_->Close();
    io_.stop();
    thread_.join();
  }
  int port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> Serve() {
    std::vector<uint8_t> buffer(65535);
    for (;;) {
      udp::endpoint sender;
      const size_t n = co_await socket_.async_receive_from(boost::asio::buffer(buffer), sender,
                                                           boost::asio::use_awaitable);
      common::Result<size_t> written =
          co_await conn_->WriteTo(std::span(buffer.data(), n), conn_->LocalAddr());
      if (!written) continue;
      common::Result<PacketRead> read = co_await conn_->ReadFrom(buffer);
      if (!read) co_return;
      co_await socket_.async_send_to(boost::asio::buffer(buffer.data(), read->size), sender,
                                     boost::asio::use_awaitable);
    }
  }

  boost::asio::io_context io_;
  udp::socket socket_;
  std::shared_ptr<dnsPacketConn> conn_;
  std::thread thread_;
};

// A connected UDP client that asks one question at a time.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const timeval timeout{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Client() { close(fd_); }

  // True when a reply with the query's id and an answer came back.
  bool Ask(const std::string& name) {
    const uint16_t id = ++next_id_;
    const common::Result<std::vector<uint8_t>> query =
        PackMessage(*testing::MakeQuery(name, LDNS_RR_TYPE_A, id));
    if (!query || send(fd_, query->data(), query->size(), 0) < 0) return false;
    uint8_t reply[4096];
    const ssize_t n = recv(fd_, reply, sizeof(reply), 0);
    return n >= 12 && (reply[0] << 8 | reply[1]) == id && (reply[6] << 8 | reply[7]) > 0;
  }

 private:
  int fd_;
  uint16_t next_id_ = 0;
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

// The peers, started once: an origin that knows every name under bench.test, a caching dnsmasq in front
// of it, and the manager with the origin as its DIRECT upstream.
struct Peers {
  Peers()
      : origin({"--address=/bench.test/192.0.2.1", "--local-ttl=3600"}),
        cache({"--server=127.0.0.1#" + std::to_string(origin.port()), "--cache-size=10000"}),
        manager(Config(origin.Address()),
                std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{})),
        front(manager) {}
  static ManagerConfig Config(const std::string& upstream) {
    ManagerConfig config;
    config.DirectUpstreams = {{"origin", upstream}};
    config.ProxyUpstreams = config.DirectUpstreams;
    return config;
  }
  testing::Dnsmasq origin;
  testing::Dnsmasq cache;
  DNSManager manager;
  ManagerFront front;
};

// Made by the first benchmark, ended by main so the resolvers stop with the run.
std::unique_ptr<Peers> shared_peers;

Peers& SharedPeers() {
  if (shared_peers == nullptr) shared_peers = std::make_unique<Peers>();
  return *shared_peers;
}

enum class Side { Manager, Dnsmasq };

void Run(benchmark::State& state, Side side, bool hits) {
  Peers& peers = SharedPeers();
  if (!peers.origin.ready() || !peers.cache.ready()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  Client client(side == Side::Manager ? peers.front.port() : peers.cache.port());
  static int run = 0;
  const std::string miss_suffix = ".r" + std::to_string(++run) + ".bench.test.";
  if (hits && !client.Ask("hit.bench.test.")) state.SkipWithError("warm-up query failed");
  const pid_t server = side == Side::Manager ? getpid() : peers.cache.pid();
  const pid_t client_tid = gettid();
  const ThreadUsage before = ThreadUsage::Of(server, client_tid);
  uint64_t serial = 0;
  for (auto _ : state) {
    const std::string name = hits ? "hit.bench.test." : "n" + std::to_string(++serial) + miss_suffix;
    if (!client.Ask(name)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  const ThreadUsage after = ThreadUsage::Of(server, client_tid);
  const auto queries = static_cast<double>(state.iterations());
  state.counters["qps"] = benchmark::Counter(queries, benchmark::Counter::kIsRate);
  state.counters["server_us"] = (after.cpu_ns - before.cpu_ns) / 1000 / queries;
  state.counters["server_cs"] = (after.switches - before.switches) / queries;
}

void BM_ManagerCacheHit(benchmark::State& state) {
  Run(state, Side::Manager, true);
}
void BM_DnsmasqCacheHit(benchmark::State& state) {
  Run(state, Side::Dnsmasq, true);
}
void BM_ManagerCacheMiss(benchmark::State& state) {
  Run(state, Side::Manager, false);
}
void BM_DnsmasqCacheMiss(benchmark::State& state) {
  Run(state, Side::Dnsmasq, false);
}

BENCHMARK(BM_ManagerCacheHit)->UseRealTime();
BENCHMARK(BM_DnsmasqCacheHit)->UseRealTime();
BENCHMARK(BM_ManagerCacheMiss)->UseRealTime();
BENCHMARK(BM_DnsmasqCacheMiss)->UseRealTime();

}  // namespace
}  // namespace zelto::dns

int main(int argc, char** argv) {
  zelto::log::SetLogLevel("ERROR");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zelto::dns::shared_peers.reset();
  return 0;
}
