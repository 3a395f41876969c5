// Bulk TCP through the tunnel proxy to j6-testd's sink target on loopback (TLS, WebSocket, two paths),
// 1 and 16 streams, our client against the Go reference client (`j6-testd client -mode upload`) in the
// same run. Each client runs in a child process of its own, so wait4 gives both the same measures: wall
// time, CPU seconds (user + system) and peak RSS.
//
//   build/bench/j6_bench [MiB per run, default 256]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace zelto::j6;
namespace peer = zelto::j6::testing;

struct Measure {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

// Waits for `pid` and takes its measures; `start` is when it was started.
Measure Reap(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peak_rss_kib = usage.ru_maxrss;
  return m;
}

// Incompressible bytes, so the WebSocket compression finds nothing (as with the reference client's data).
const std::vector<std::byte>& Payload() {
  static const auto bytes = [] {
    std::vector<std::byte> data(1 << 16);
    std::mt19937 random(6);
    for (auto& b : data) b = std::byte(random() & 0xff);
    return data;
  }();
  return bytes;
}

// One stream to the sink: the 8-byte big-endian count, that many bytes, then the sink's count back.
// Failures are told on stderr.
asio::awaitable<bool> Upload(std::shared_ptr<Proxy> proxy, ProxyFlow flow, std::uint64_t bytes) {
  const auto fail = [](const char* step, const zelto::common::Error& error) {
    std::fprintf(stderr, "upload: %s: %s\n", step, error.Message().c_str());
    return false;
  };
  auto stream = co_await proxy->DialContext(flow);
  if (!stream) co_return fail("dial", stream.error());
  std::array<std::byte, 8> count{};
  for (int i = 0; i < 8; ++i) count[i] = std::byte((bytes >> (56 - 8 * i)) & 0xff);
  if (auto sent = co_await (*stream)->Write(count); !sent) co_return fail("write count", sent.error());
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto n = std::min<std::uint64_t>(Payload().size(), bytes - sent);
    if (auto w = co_await (*stream)->Write(std::span(Payload()).first(n)); !w)
      co_return fail("write", w.error());
    sent += n;
  }
  std::array<std::byte, 8> answer{};
  if (auto got = co_await ReadFull(**stream, answer); !got) co_return fail("read answer", got.error());
  (void)(*stream)->Close();
  if (answer != count) co_return fail("answer", zelto::common::Error("count differs"));
  co_return true;
}

// The child's work: `streams` uploads at once through a new proxy; exit status 0 when all succeeded.
int RunOurs(const std::string& url, const std::string& sink, int streams, std::uint64_t bytes) {
  const auto colon = sink.rfind(':');
  ProxyFlow flow;
  flow.destination = asio::ip::make_address(sink.substr(0, colon));
  flow.destination_port = static_cast<std::uint16_t>(std::stoi(sink.substr(colon + 1)));
  int failed = 0;
  {
    peer::IoPool pool;
    DialerOptions options;
    options.credentials = std::make_shared<peer::FixedCredentials>("", "");
    auto proxy = CreateProxy(pool.io().get_executor(), url, options);
    if (!proxy) return 2;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < streams; ++i) {
      done.push_back(asio::co_spawn(pool.io(), Upload(*proxy, flow, bytes), asio::use_future));
    }
    for (auto& d : done) failed += d.get() ? 0 : 1;
    (void)(*proxy)->Close();
  }
  return failed == 0 ? 0 : 1;
}

Measure Ours(const std::string& url, const std::string& sink, int streams, std::uint64_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(RunOurs(url, sink, streams, bytes));
  return Reap(pid, start);
}

Measure Reference(const std::string& url, const std::string& sink, int streams, std::uint64_t bytes) {
  const std::string ca = (peer::TestCerts() / "ca.pem").string();
  std::vector<std::string> words = {J6_TESTD,   "client",
                                    "-url",     url,
                                    "-ca",      ca,
                                    "-paths",   "2",
                                    "-streams", std::to_string(streams),
                                    "-bytes",   std::to_string(bytes),
                                    "-mode",    "upload",
                                    "-target",  sink};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  return Reap(pid, start);
}

// CPU seconds (user + system) the process `pid` has used so far.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Print(const char* client, int streams, std::uint64_t total, const Measure& m,
           double server_cpu_seconds) {
  const double gib = static_cast<double>(total) / (1ull << 30);
  std::printf("%-9s %7d %9.0f %8.2f %9.1f %12.2f %13.1f %15.2f %s\n", client, streams,
              static_cast<double>(total) / (1 << 20), m.seconds, static_cast<double>(total) / 1e6 / m.seconds,
              m.cpu_seconds / gib, static_cast<double>(m.peak_rss_kib) / 1024, server_cpu_seconds / gib,
              m.ok ? "ok" : "FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const auto certs = peer::TestCerts();
  zelto::testing::ScopedEnv ca("J6_ANTIBLOCK_CA", (certs / "ca.pem").string());
  peer::J6Peer server({"-wss", "127.0.0.1:0", "-cert", (certs / "server.pem").string(), "-key",
                       (certs / "server.key").string(), "-sink", "127.0.0.1:0", "-log-frames=false",
                       "-log-ws=false"});
  const std::string url = "j6wss://tunnel.test/?addrs=" + server.Listeners("wss").at(0);
  const std::string sink = server.Listeners("sink").at(0);

  std::printf("%-9s %7s %9s %8s %9s %12s %13s %15s\n", "client", "streams", "MiB", "seconds", "MB/s",
              "cpu_s/GiB", "peak_rss_MiB", "server_cpu_s/GiB");
  bool all_ok = true;
  for (const int streams : {1, 16}) {
    const std::uint64_t per_stream = total / static_cast<std::uint64_t>(streams);
    double server_before = ProcessCPUSeconds(server.Pid());
    const auto ours = Ours(url, sink, streams, per_stream);
    double server_after = ProcessCPUSeconds(server.Pid());
    Print("zelto", streams, per_stream * streams, ours, server_after - server_before);
    server_before = server_after;
    const auto reference = Reference(url, sink, streams, per_stream);
    server_after = ProcessCPUSeconds(server.Pid());
    Print("reference", streams, per_stream * streams, reference, server_after - server_before);
    all_ok = all_ok && ours.ok && reference.ok;
  }
  return all_ok ? 0 : 1;
}
