// Closing many idle connections through the tunnel at once, our tunnel client against the Go reference
// client (`j6-testd client -mode forward`) in the same run: each forwards a loopback port over streams of
// one tunnel session to j6-testd, whose streams reach a target server inside this benchmark that counts
// the connections it holds. The benchmark opens N connections (default 10,000) through the forwarder,
// waits until the target holds all of them, then closes every one at once and measures:
//   - new conn: seconds from the close until a new connection through the forwarder carries a 64-byte
//     request and its echo (probes give up after 3 s each and are tried again), and the probes that failed;
//   - far side: seconds until the target has seen every one of the N connections end (or how many are
//     still open when the limit, default 60 s, passes);
//   - the forwarder's CPU seconds over that time, and its share of one core.
// Each round runs both clients, in alternating order; the load average is printed with every row, since
// the machine is shared.
//
//   build/bench/close_bench [connections, default 10000] [rounds, default 1] [limit seconds, default 60]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/process_cpu.h"
#include "bench/tunnel_forwarder.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
namespace peer = zelto::j6::testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 64;
constexpr int kProbeTimeoutSeconds = 3;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// Room for every connection of the run in this process and its children (root may lift the hard limit).
void RaiseFileLimit(rlim_t wanted) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < wanted) {
    const rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// The far side: accepts on a loopback port, echoes, and counts the connections it holds.
class CountingTarget {
 public:
  CountingTarget() : work_(io_.get_executor()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CountingTarget() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  CountingTarget(const CountingTarget&) = delete;
  CountingTarget& operator=(const CountingTarget&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Accepted() const { return accepted_.load(); }
  int Open() const { return open_.load(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      ++accepted_;
      ++open_;
      asio::co_spawn(io_, Echo(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Echo(asio::ip::tcp::socket socket) {
    std::array<char, 512> buffer{};
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    --open_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

// A blocking connection to 127.0.0.1:port; -1 when it failed.
int Connect(std::uint16_t port, int timeout_seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const timeval limit{timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new connection that carries one request and its echo within the probe's time.
bool Probe(std::uint16_t port) {
  const int fd = Connect(port, kProbeTimeoutSeconds);
  if (fd < 0) return false;
  std::array<char, kRequestBytes> request{};
  request.fill('p');
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::array<char, kRequestBytes> answer{};
  for (std::size_t got = 0; ok && got < answer.size();) {
    const ssize_t n = recv(fd, answer.data() + got, answer.size() - got, 0);
    ok = n > 0;
    got += ok ? static_cast<std::size_t>(n) : 0;
  }
  close(fd);
  return ok && answer == request;
}

// Polls `condition` every 10 ms until it holds or `limit` passes; whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::duration<double> limit) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Options {
  int connections = 10000;
  int rounds = 1;
  double limit_seconds = 60;
};

struct Result {
  bool opened = false;
  double open_seconds = 0;
  double new_connection_seconds = -1;  // -1: no probe succeeded within the limit
  int failed_probes = 0;
  double far_side_seconds = -1;  // -1: not all ended within the limit
  int still_open = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
};

// Opens the connections in batches (each carried before the next batch, so no listen queue overflows),
// closes them all at once and measures the aftermath.
Result Run(const Options& options, std::uint16_t port, const CountingTarget& target, pid_t forwarder) {
  constexpr int kBatch = 250;
  Result result;
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(options.connections));
  const auto opening = Clock::now();
  while (static_cast<int>(fds.size()) < options.connections) {
    const int batch = std::min<int>(kBatch, options.connections - static_cast<int>(fds.size()));
    for (int i = 0; i < batch; ++i) {
      const int fd = Connect(port, 10);
      if (fd < 0) {
        std::fprintf(stderr, "open: connection %zu: %s\n", fds.size() + 1, std::strerror(errno));
        for (int f : fds) close(f);
        return result;
      }
      fds.push_back(fd);
    }
    const int want = static_cast<int>(fds.size());
    if (!WaitUntil([&] { return target.Accepted() >= want; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "open: the target holds %d of %d connections\n", target.Accepted(), want);
      for (int f : fds) close(f);
      return result;
    }
  }
  result.opened = true;
  result.open_seconds = SecondsSince(opening);

  const double cpu_before = ProcessCPUSeconds(forwarder);
  const auto closing = Clock::now();
  for (int fd : fds) close(fd);
  const std::chrono::duration<double> limit(options.limit_seconds);
  auto probing = std::async(std::launch::async, [&] {
    while (SecondsSince(closing) < options.limit_seconds) {
      if (Probe(port)) {
        result.new_connection_seconds = SecondsSince(closing);
        return;
      }
      ++result.failed_probes;
    }
  });
  // The probe's own connection is counted while it is open; it ends before the probe returns.
  if (WaitUntil([&] { return target.Open() == 0; }, limit)) result.far_side_seconds = SecondsSince(closing);
  probing.get();
  if (result.far_side_seconds < 0 && target.Open() == 0) result.far_side_seconds = SecondsSince(closing);
  result.still_open = target.Open();
  result.wall_seconds = SecondsSince(closing);
  result.cpu_seconds = ProcessCPUSeconds(forwarder) - cpu_before;
  return result;
}

void Print(const char* client, const Options& options, const Result& r) {
  if (!r.opened) {
    std::printf("%-10s %7d  FAILED to open the connections (load %s)\n", client, options.connections,
                LoadAverage().c_str());
    return;
  }
  char new_connection[32], far_side[48];
  if (r.new_connection_seconds < 0) {
    std::snprintf(new_connection, sizeof(new_connection), "none in %.0f s", options.limit_seconds);
  } else {
    std::snprintf(new_connection, sizeof(new_connection), "%.3f", r.new_connection_seconds);
  }
  if (r.far_side_seconds < 0) {
    std::snprintf(far_side, sizeof(far_side), "%d open at %.0f s", r.still_open, r.wall_seconds);
  } else {
    std::snprintf(far_side, sizeof(far_side), "%.3f", r.far_side_seconds);
  }
  std::printf("%-10s %7d %8.2f %15s %7d %18s %8.2f %7.0f%%   %s\n", client, options.connections,
              r.open_seconds, new_connection, r.failed_probes, far_side, r.cpu_seconds,
              r.wall_seconds > 0 ? 100 * r.cpu_seconds / r.wall_seconds : 0.0, LoadAverage().c_str());
  std::fflush(stdout);
}

std::uint16_t ListenPort(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "forward") return bench::RunForwarder(argv[2], argv[3]);
  Options options;
  if (argc > 1) options.connections = std::max(1, std::atoi(argv[1]));
  if (argc > 2) options.rounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) options.limit_seconds = std::max(1.0, std::atof(argv[3]));
  // The connections' both ends here, the target's, the forwarder's and the tunnel server's, with room.
  RaiseFileLimit(static_cast<rlim_t>(4 * options.connections + 4096));

  const auto certs = peer::TestCerts();
  const std::string ca = (certs / "ca.pem").string();
  zelto::testing::ScopedEnv ca_env("J6_ANTIBLOCK_CA", ca);
  peer::J6Peer server({"-wss", "127.0.0.1:0", "-cert", (certs / "server.pem").string(), "-key",
                       (certs / "server.key").string(), "-log-frames=false", "-log-ws=false"});
  const std::string url = "j6wss://tunnel.test/?addrs=" + server.Listeners("wss").at(0);

  std::printf("close_bench: %d connections, %d round(s), limit %.0f s; load average at start %s\n",
              options.connections, options.rounds, options.limit_seconds, LoadAverage().c_str());
  std::printf("%-10s %7s %8s %15s %7s %18s %8s %8s   %s\n", "client", "conns", "open_s", "new_conn_s",
              "failed", "far_side_closed_s", "cpu_s", "cpu", "load 1/5 min");
  const std::array<const char*, 2> names = {"reference", "zelto"};
  bool all_ok = true;
  for (int round = 0; round < options.rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const int which = (round + i) % 2;
      CountingTarget target;
      const std::vector<std::string> command =
          which == 0 ? std::vector<std::string>{J6_TESTD, "client", "-url",    url,       "-ca",
                                                ca,       "-mode",  "forward", "-target", target.Address()}
                     : std::vector<std::string>{"/proc/self/exe", "forward", url, target.Address()};
      std::string line;
      bench::Child forwarder(command, "", &line);
      const std::uint16_t port = ListenPort(line);
      if (port == 0) {
        std::fprintf(stderr, "%s: the forwarder did not start\n", names[which]);
        all_ok = false;
        continue;
      }
      const Result result = Run(options, port, target, forwarder.pid());
      Print(names[which], options, result);
      all_ok = all_ok && result.opened && result.new_connection_seconds >= 0 && result.far_side_seconds >= 0;
    }
  }
  return all_ok ? 0 : 1;
}
