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

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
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
                std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
                pools.threads()),
        front(manager) {}
  static ManagerConfig Config(const std::string& upstream) {
    ManagerConfig config;
    config.DirectUpstreams = {{"origin", upstream}};
    config.ProxyUpstreams = config.DirectUpstreams;
    return config;
  }
  testing::Dnsmasq origin;
  testing::Dnsmasq cache;
  testing::CleanupPools pools;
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
