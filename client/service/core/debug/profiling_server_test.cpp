#include "client/service/core/debug/profiling_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "client/service/log/log.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace zelto::debug {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelto::testing::http::Fetch;

// Every test logs into a data folder of its own; the logger is set up on the first record.
class ProfilingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::Info("test begins"); }  // the log file exists from here on

  // The messages of the log lines that begin with `prefix`.
  std::vector<std::string> LoggedLines(std::string_view prefix) {
    log::Flush();
    std::vector<std::string> lines;
    std::istringstream in(zelto::testing::ReadFileBytes(data_.path() / "zelto" / "logs" / "service.log"));
    for (std::string line; std::getline(in, line);) {
      const std::string message = nlohmann::json::parse(line).value("msg", "");
      if (message.starts_with(prefix)) lines.push_back(message);
    }
    return lines;
  }

  zelto::testing::ScopedTempDir data_;
  zelto::testing::ScopedEnv data_env_{"ProgramData", data_.path().string()};
};

TEST_F(ProfilingServerTest, StopWithoutStartDoesNothing) {
  StopProfilingServer();
  EXPECT_TRUE(LoggedLines("[pprof]").empty());
}

TEST_F(ProfilingServerTest, StartingTwiceServesOneServerUntilStopped) {
  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint.Start();
  endpoint.Start();
  for (int i = 0; i < 1000 && endpoint.Port() == 0; ++i) std::this_thread::sleep_for(5ms);
  const std::uint16_t port = endpoint.Port();
  ASSERT_NE(port, 0);
  const auto reply = Fetch(port, {.target = "/debug/pprof/cmdline"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  endpoint.Stop();
  EXPECT_FALSE(Fetch(port, {.target = "/debug/pprof/cmdline"}));
  endpoint.Start();  // not started again
  EXPECT_EQ(LoggedLines("[pprof]"),
            (std::vector<std::string>{"[pprof] Profiling server starting on 127.0.0.1:0",
                                      "[pprof] Profiling server stopped"}));
}

TEST_F(ProfilingServerTest, TakenPortCostsOneErrorLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = taken.local_endpoint().port();

  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  endpoint.Start();
  for (int i = 0; i < 1000 && LoggedLines("[pprof] Profiling server failed").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  endpoint.Stop();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(LoggedLines("[pprof]"),
            (std::vector<std::string>{
                "[pprof] Profiling server starting on " + address,
                "[pprof] Profiling server failed: listen tcp " + address + ": bind: Address already in use",
                "[pprof] Profiling server stopped"}));
}

}  // namespace
}  // namespace zelto::debug
