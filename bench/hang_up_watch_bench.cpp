// CPU of the network thread while a request is held 2 s by its handler, for a client that keeps its
// connection quietly (the ordinary case) beside clients that leave their socket readable meanwhile: a half
// close over HTTP/1.1 and 1.0, a next request sent before the answer. The hang-up watch of each held request
// should cost the same in every case. Counters per request: the network thread's CPU milliseconds and the
// watch's wake-ups.
//
//   build/bench/hang_up_watch_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/process_cpu.h"
#include "client/service/common/http_server_core.h"
#include "client/service/common/thread_pools.h"
#include "tests/support/http_test_client.h"

namespace zelto::common {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kHeld = 2s;

// "/held" waits kHeld, every other request is answered at once.
asio::awaitable<HttpAnswer> HeldPages(const HttpRequest& request) {
  if (request.target() == "/held") {
    asio::steady_timer timer(co_await asio::this_coro::executor, kHeld);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return PlainTextAnswer(http::status::ok, "answered");
}

// CPU seconds of the network pool's threads so far.
double NetworkCPUSeconds() {
  double seconds = 0;
  for (const auto& [name, use] : ThreadUseByName(getpid())) {
    if (name.starts_with("net-")) seconds += use.cpu_seconds;
  }
  return seconds;
}

enum class Move { kNone, kHalfClose, kNextRequest };

void HeldRequest(benchmark::State& state, Move move, const char* version) {
  NetworkPool network(1, "net");
  auto wake_ups = std::make_shared<std::atomic<int>>(0);
  HttpServerCoreSettings settings{.header_read = 10s, .request_read = 10s, .answer_write = 60s};
  settings.test_hooks.watch_woke = [wake_ups](std::string_view) { ++*wake_ups; };
  HttpServerCore server(network.executor(), std::move(settings), HeldPages);
  if (!server.Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0")) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const std::string request = std::string("GET /held HTTP/") + version + "\r\nHost: 127.0.0.1\r\n\r\n";
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double cpu_before = NetworkCPUSeconds();
    testing::http::Connection client(server.Port());
    client.Send(request);
    // Once the request is read and held, so that what follows stays in the socket.
    std::this_thread::sleep_for(100ms);
    if (move == Move::kHalfClose) client.ShutdownSend();
    if (move == Move::kNextRequest) client.Send("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const int answers = move == Move::kNextRequest ? 2 : 1;
    for (int i = 0; i < answers; ++i) {
      auto reply = client.Read();
      while (reply && reply->status / 100 == 1) reply = client.Read();
      if (!reply) state.SkipWithError("no answer");
    }
    cpu_seconds += NetworkCPUSeconds() - cpu_before;
  }
  (void)server.Stop(1s);
  state.counters["net_cpu_ms"] = benchmark::Counter(cpu_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["watch_wake_ups"] =
      benchmark::Counter(static_cast<double>(wake_ups->load()), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(HeldRequest, keeps_its_connection, Move::kNone, "1.1")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeldRequest, half_closes, Move::kHalfClose, "1.1")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeldRequest, half_closes_over_1_0, Move::kHalfClose, "1.0")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HeldRequest, sends_its_next_request_early, Move::kNextRequest, "1.1")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::common

BENCHMARK_MAIN();
