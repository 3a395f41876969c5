// Bulk TCP through the tunnel proxy to j6-testd's targets on loopback (TLS, WebSocket, two paths): upload
// to the sink and download from the source, 1 and 16 streams, our client against the Go reference client
// (`j6-testd client -mode upload|download`) in the same run. Each client runs in a child process of its
// own, so wait4 gives both the same measures: wall time, CPU seconds (user + system) and peak RSS. Ours runs
// on one network thread, as in the service; the reference client on as many as its runtime takes. Both
// clients send and check the same bytes the same way: the source's pattern (65,521 bytes, repeated), sent
// straight from one copy in runs up to its end and compared run by run, so neither spends work per byte
// beside the tunnel's.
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
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_cpu.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "tests/support/program_data.h"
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

// The source's content repeats every 65,521 bytes; the first download of a run learns it.
constexpr std::size_t kPatternSize = 65521;

std::array<std::byte, 8> Count(std::uint64_t bytes) {
  std::array<std::byte, 8> count{};
  for (int i = 0; i < 8; ++i) count[i] = std::byte((bytes >> (56 - 8 * i)) & 0xff);
  return count;
}

// One stream to the sink: the 8-byte big-endian count, that many bytes of the pattern from its start, then
// the sink's count back. Failures are told on stderr.
asio::awaitable<bool> Upload(std::shared_ptr<Proxy> proxy, ProxyFlow flow, std::uint64_t bytes,
                             const std::vector<std::byte>* pattern) {
  const auto fail = [](const char* step, const zelto::common::Error& error) {
    std::fprintf(stderr, "upload: %s: %s\n", step, error.Message().c_str());
    return false;
  };
  auto stream = co_await proxy->DialContext(flow);
  if (!stream) co_return fail("dial", stream.error());
  const auto count = Count(bytes);
  if (auto sent = co_await (*stream)->Write(count); !sent) co_return fail("write count", sent.error());
  for (std::size_t at = 0; bytes > 0;) {
    const auto run = std::span(*pattern).subspan(at, std::min<std::uint64_t>(kPatternSize - at, bytes));
    if (auto w = co_await (*stream)->Write(run); !w) co_return fail("write", w.error());
    bytes -= run.size();
    at = (at + run.size()) % kPatternSize;
  }
  std::array<std::byte, 8> answer{};
  if (auto got = co_await ReadFull(**stream, answer); !got) co_return fail("read answer", got.error());
  (void)(*stream)->Close();
  if (answer != count) co_return fail("answer", zelto::common::Error("count differs"));
  co_return true;
}

// One stream from the source: the 8-byte big-endian count, then that many bytes, each compared with the
// pattern (none yet: the bytes read become the pattern). Failures are told on stderr.
asio::awaitable<bool> Download(std::shared_ptr<Proxy> proxy, ProxyFlow flow, std::uint64_t bytes,
                               std::vector<std::byte>* pattern) {
  const auto fail = [](const char* step, const zelto::common::Error& error) {
    std::fprintf(stderr, "download: %s: %s\n", step, error.Message().c_str());
    return false;
  };
  auto stream = co_await proxy->DialContext(flow);
  if (!stream) co_return fail("dial", stream.error());
  if (auto sent = co_await (*stream)->Write(Count(bytes)); !sent) co_return fail("write count", sent.error());
  const bool learning = pattern->empty();
  if (learning) pattern->resize(bytes);
  std::vector<std::byte> buffer(1 << 16);
  for (std::uint64_t got = 0; got < bytes;) {
    auto span = std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), bytes - got));
    if (learning) span = std::span(*pattern).subspan(got, span.size());
    auto n = co_await (*stream)->Read(span);
    if (!n) co_return fail("read", n.error());
    // The received piece against the pattern, in as many runs as it wraps around.
    for (std::size_t done = 0; !learning && done < *n;) {
      const std::size_t at = (got + done) % kPatternSize;
      const std::size_t run = std::min(*n - done, kPatternSize - at);
      if (std::memcmp(span.data() + done, pattern->data() + at, run) != 0)
        co_return fail("content", zelto::common::Error("differs from the pattern"));
      done += run;
    }
    got += *n;
  }
  (void)(*stream)->Close();
  co_return true;
}

enum class Direction { kUpload, kDownload };

ProxyFlow FlowTo(const std::string& target) {
  const auto colon = target.rfind(':');
  ProxyFlow flow;
  flow.destination = asio::ip::make_address(target.substr(0, colon));
  flow.destination_port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  return flow;
}

// The child's work: `streams` transfers at once to or from `target` through a new proxy, after learning
// the pattern from `source`; exit status 0 when all succeeded.
int RunOurs(const std::string& url, const std::string& target, const std::string& source, Direction direction,
            int streams, std::uint64_t bytes) {
  const ProxyFlow flow = FlowTo(target);
  int failed = 0;
  {
    // One thread, as the service runs its tunnel: on more, each hand-over between the tunnel's tasks wakes
    // another thread, which the service never pays.
    peer::IoPool pool(1);
    DialerOptions options;
    options.credentials = std::make_shared<peer::FixedCredentials>("", "");
    auto proxy = CreateProxy(pool.io().get_executor(), url, options);
    if (!proxy) return 2;
    std::vector<std::byte> pattern;
    if (!asio::co_spawn(pool.io(), Download(*proxy, FlowTo(source), kPatternSize, &pattern), asio::use_future)
             .get()) {
      return 2;
    }
    std::vector<std::future<bool>> done;
    for (int i = 0; i < streams; ++i) {
      done.push_back(
          direction == Direction::kUpload
              ? asio::co_spawn(pool.io(), Upload(*proxy, flow, bytes, &pattern), asio::use_future)
              : asio::co_spawn(pool.io(), Download(*proxy, flow, bytes, &pattern), asio::use_future));
    }
    for (auto& d : done) failed += d.get() ? 0 : 1;
    (void)(*proxy)->Close();
  }
  return failed == 0 ? 0 : 1;
}

Measure Ours(const std::string& url, const std::string& target, const std::string& source,
             Direction direction, int streams, std::uint64_t bytes) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(RunOurs(url, target, source, direction, streams, bytes));
  return Reap(pid, start);
}

Measure Reference(const std::string& url, const std::string& target, Direction direction, int streams,
                  std::uint64_t bytes) {
  const std::string ca = (peer::TestCerts() / "ca.pem").string();
  std::vector<std::string> words = {J6_TESTD,   "client",
                                    "-url",     url,
                                    "-ca",      ca,
                                    "-paths",   "2",
                                    "-streams", std::to_string(streams),
                                    "-bytes",   std::to_string(bytes),
                                    "-mode",    direction == Direction::kUpload ? "upload" : "download",
                                    "-target",  target};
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

void Print(const char* client, Direction direction, int streams, std::uint64_t total, const Measure& m,
           double server_cpu_seconds) {
  const double gib = static_cast<double>(total) / (1ull << 30);
  std::printf("%-9s %-8s %7d %9.0f %8.2f %9.1f %12.2f %13.1f %15.2f %s\n", client,
              direction == Direction::kUpload ? "upload" : "download", streams,
              static_cast<double>(total) / (1 << 20), m.seconds, static_cast<double>(total) / 1e6 / m.seconds,
              m.cpu_seconds / gib, static_cast<double>(m.peak_rss_kib) / 1024, server_cpu_seconds / gib,
              m.ok ? "ok" : "FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  const std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const auto certs = peer::TestCerts();
  const peer::PeerTrust trust;
  peer::J6Peer server({"-wss", "127.0.0.1:0", "-cert", (certs / "server.pem").string(), "-key",
                       (certs / "server.key").string(), "-sink", "127.0.0.1:0", "-source", "127.0.0.1:0",
                       "-log-frames=false", "-log-ws=false"});
  const std::string url = "j6wss://tunnel.test/?addrs=" + server.Listeners("wss").at(0);
  const std::string sink = server.Listeners("sink").at(0);
  const std::string source = server.Listeners("source").at(0);

  std::printf("%-9s %-8s %7s %9s %8s %9s %12s %13s %15s\n", "client", "dir", "streams", "MiB", "seconds",
              "MB/s", "cpu_s/GiB", "peak_rss_MiB", "server_cpu_s/GiB");
  bool all_ok = true;
  for (const Direction direction : {Direction::kUpload, Direction::kDownload}) {
    const std::string& target = direction == Direction::kUpload ? sink : source;
    for (const int streams : {1, 16}) {
      const std::uint64_t per_stream = total / static_cast<std::uint64_t>(streams);
      double server_before = ProcessCPUSeconds(server.Pid());
      const auto ours = Ours(url, target, source, direction, streams, per_stream);
      double server_after = ProcessCPUSeconds(server.Pid());
      Print("zelto", direction, streams, per_stream * streams, ours, server_after - server_before);
      server_before = server_after;
      const auto reference = Reference(url, target, direction, streams, per_stream);
      server_after = ProcessCPUSeconds(server.Pid());
      Print("reference", direction, streams, per_stream * streams, reference, server_after - server_before);
      all_ok = all_ok && ours.ok && reference.ok;
    }
  }
  return all_ok ? 0 : 1;
}
