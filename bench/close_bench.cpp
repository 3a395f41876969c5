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
//                           [--other PATH] [--only reference|zelto|other]
//
// --other PATH adds the forwarder of another build of this benchmark (PATH forward URL TARGET) as a third
// client, "other": a build before a change against the one after it, in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "tests/support/program_data.h"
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

// The client ends of the connections, in a process of their own (`close_bench hold PORT`): a process may
// hold only so many descriptors, and the target's ends are here. It opens connections in batches and
// closes them all at once on request, answering each request with one byte (1: done, 0: failed).
class Holder {
 public:
  explicit Holder(std::uint16_t port) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string self = "/proc/self/exe", hold = "hold", port_text = std::to_string(port);
    char* argv[] = {self.data(), hold.data(), port_text.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    requests_ = to_child[1];
    answers_ = from_child[0];
  }
  ~Holder() {
    close(requests_);
    close(answers_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Open(int count) { return Ask(count); }
  bool CloseAll() { return Ask(0); }

 private:
  bool Ask(std::int32_t request) {
    char answer = 0;
    return pid_ > 0 && write(requests_, &request, sizeof(request)) == sizeof(request) &&
           read(answers_, &answer, 1) == 1 && answer == 1;
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};

// The holder's side: reads requests from standard input until it ends.
int RunHolder(std::uint16_t port) {
  std::vector<int> fds;
  for (std::int32_t request = 0; read(STDIN_FILENO, &request, sizeof(request)) == sizeof(request);) {
    char answer = 1;
    if (request == 0) {
      for (int fd : fds) close(fd);
      fds.clear();
    }
    for (std::int32_t i = 0; i < request; ++i) {
      const int fd = Connect(port, 10);
      if (fd < 0) {
        std::fprintf(stderr, "open: connection %zu: %s\n", fds.size() + 1, std::strerror(errno));
        answer = 0;
        break;
      }
      fds.push_back(fd);
    }
    if (write(STDOUT_FILENO, &answer, 1) != 1) return 1;
  }
  return 0;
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
  Holder holder(port);
  const auto opening = Clock::now();
  for (int opened = 0; opened < options.connections;) {
    const int batch = std::min(kBatch, options.connections - opened);
    if (!holder.Open(batch)) return result;
    opened += batch;
    if (!WaitUntil([&] { return target.Accepted() >= opened; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "open: the target holds %d of %d connections\n", target.Accepted(), opened);
      return result;
    }
  }
  result.opened = true;
  result.open_seconds = SecondsSince(opening);

  const double cpu_before = ProcessCPUSeconds(forwarder);
  const auto closing = Clock::now();
  if (!holder.CloseAll()) return result;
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
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  if (argc == 4 && std::string(argv[1]) == "forward") return bench::RunForwarder(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "hold")
    return RunHolder(static_cast<std::uint16_t>(std::atoi(argv[2])));
  Options options;
  std::vector<std::string> numbers;
  std::string other_build;  // --other PATH: also run the forwarder of another build of this benchmark
  std::string only;         // --only NAME: run that client alone (for a profiler)
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--other" && i + 1 < argc) {
      other_build = argv[++i];
    } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      numbers.emplace_back(argv[i]);
    }
  }
  if (numbers.size() > 0) options.connections = std::max(1, std::atoi(numbers[0].c_str()));
  if (numbers.size() > 1) options.rounds = std::max(1, std::atoi(numbers[1].c_str()));
  if (numbers.size() > 2) options.limit_seconds = std::max(1.0, std::atof(numbers[2].c_str()));
  // Each process here holds one end of every connection (the holder, the target here, the forwarder and
  // the tunnel server), with room.
  RaiseFileLimit(static_cast<rlim_t>(options.connections + 4096));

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
  // Each client's forwarder, given the target's address.
  struct Client {
    std::string name;
    std::function<std::vector<std::string>(const std::string&)> command;
  };
  std::vector<Client> clients = {
      {"reference",
       [&](const std::string& target) {
         return std::vector<std::string>{J6_TESTD, "client", "-url",    url,       "-ca",
                                         ca,       "-mode",  "forward", "-target", target};
       }},
      {"zelto",
       [&](const std::string& target) {
         return std::vector<std::string>{"/proc/self/exe", "forward", url, target};
       }},
  };
  if (!other_build.empty()) {
    clients.push_back({"other", [&](const std::string& target) {
                         return std::vector<std::string>{other_build, "forward", url, target};
                       }});
  }
  if (!only.empty()) std::erase_if(clients, [&](const Client& c) { return c.name != only; });
  bool all_ok = true;
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const Client& client = clients[(static_cast<std::size_t>(round) + i) % clients.size()];
      CountingTarget target;
      std::string line;
      bench::Child forwarder(client.command(target.Address()), "", &line);
      const std::uint16_t port = ListenPort(line);
      if (port == 0) {
        std::fprintf(stderr, "%s: the forwarder did not start\n", client.name.c_str());
        all_ok = false;
        continue;
      }
      const Result result = Run(options, port, target, forwarder.pid());
      Print(client.name.c_str(), options, result);
      all_ok = all_ok && result.opened && result.new_connection_seconds >= 0 && result.far_side_seconds >= 0;
    }
  }
  return all_ok ? 0 : 1;
}
