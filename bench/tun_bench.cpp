// Throughput of the adapter and the user-space stack: a kernel TCP client in a namespace of its own
// sends through the adapter to an echo handler on the stack and reads everything back, so every byte
// crosses the stack twice. Also the set-up and teardown of the whole adapter with open connections.
// Needs root (TUN device, namespace).
//
//   build/bench/tun_bench
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "tests/support/netns_fixture.h"
#include "tests/support/program_data.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;

// A namespace whose traffic all goes through a running capture with an echo handler.
class EchoNamespace {
 public:
  EchoNamespace() : inside_(ns_) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoNamespace() {
    Stop();
    work_.reset();
    thread_.join();
  }
  bool Start() {
    capture_.emplace();
    if (!capture_->startTunDevice(io_.get_executor(), std::make_shared<EchoHandler>(io_.get_executor()))
             .ok()) {
      return false;
    }
    RouteThroughAdapter(ns_.name(), capture_->DeviceName());
    return true;
  }
  void Stop() {
    if (capture_) capture_->stopTunDevice();
    capture_.reset();
  }

 private:
  tun::RunningLwip lwip_;
  testing::ScopedNetns ns_{"ztunb"};
  testing::ScopedNetnsEntry inside_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::optional<TunCapture> capture_;
};

// Echoes 8 MiB per iteration over one connection, writing and reading at once.
void BM_TcpEcho(benchmark::State& state, const char* target) {
  EchoNamespace ns;
  if (!ns.Start()) return state.SkipWithError("capture did not start");
  constexpr std::size_t kBytes = 8 << 20;
  const std::vector<char> chunk(64 * 1024, 'z');
  std::vector<char> buffer(64 * 1024);
  const auto address = asio::ip::make_address(target);
  const SockAddr to(address, 5201);
  for (auto _ : state) {
    Socket client(address, SOCK_STREAM);
    if (::connect(client.fd(), to.get(), to.len) != 0) return state.SkipWithError("connect");
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) {
        if (!SendAll(client.fd(), chunk.data(), chunk.size())) break;
      }
      ::shutdown(client.fd(), SHUT_WR);
    });
    std::size_t received = 0;
    for (ssize_t n; (n = ::recv(client.fd(), buffer.data(), buffer.size(), 0)) > 0;) {
      received += static_cast<std::size_t>(n);
    }
    writer.join();
    if (received != kBytes) return state.SkipWithError("echo lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK_CAPTURE(BM_TcpEcho, ipv4, "203.0.113.9")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TcpEcho, ipv6, "2001:db8::9")->UseRealTime()->Unit(benchmark::kMillisecond);

// One start and one stop of the adapter and stack with state.range(0) echoing connections open.
void BM_StartStopWithOpenConnections(benchmark::State& state) {
  EchoNamespace ns;
  const auto address = asio::ip::make_address("198.51.100.20");
  for (auto _ : state) {
    if (!ns.Start()) return state.SkipWithError("capture did not start");
    std::vector<std::unique_ptr<Socket>> open;
    for (int i = 0; i < state.range(0); ++i) {
      auto socket = std::make_unique<Socket>(address, SOCK_STREAM);
      const SockAddr to(address, static_cast<std::uint16_t>(7000 + i));
      char byte = 'x';
      if (::connect(socket->fd(), to.get(), to.len) != 0 || !SendAll(socket->fd(), &byte, 1) ||
          ::recv(socket->fd(), &byte, 1, 0) != 1) {
        return state.SkipWithError("echo");
      }
      open.push_back(std::move(socket));
    }
    ns.Stop();
    if (if_nametoindex(kDeviceName) != 0) return state.SkipWithError("adapter left behind");
  }
}
BENCHMARK(BM_StartStopWithOpenConnections)
    ->Arg(0)
    ->Arg(50)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::tun

int main(int argc, char** argv) {
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
