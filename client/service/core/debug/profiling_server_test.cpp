#include "client/service/core/debug/profiling_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "client/service/common/thread_pools.h"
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
  common::NetworkPool network_{2, "net"};
};

TEST_F(ProfilingServerTest, StopWithoutStartDoesNothing) {
  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint.Stop();
  EXPECT_TRUE(LoggedLines("[pprof]").empty());
}

TEST_F(ProfilingServerTest, StartingTwiceServesOneServerUntilStopped) {
  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint.Start(network_.executor());
  endpoint.Start(network_.executor());
  const std::uint16_t port = endpoint.Port();
  ASSERT_NE(port, 0);
  const auto reply = Fetch(port, {.target = "/debug/pprof/cmdline"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  endpoint.Stop();
  EXPECT_FALSE(Fetch(port, {.target = "/debug/pprof/cmdline"}));
  endpoint.Start(network_.executor());  // not started again
  EXPECT_EQ(LoggedLines("[pprof]"),
            (std::vector<std::string>{"[pprof] Profiling server starting on 127.0.0.1:0",
                                      "[pprof] Profiling server stopped"}));
}

TEST_F(ProfilingServerTest, TakenPortCostsOneErrorLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = taken.local_endpoint().port();

  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  endpoint.Start(network_.executor());
  endpoint.Stop();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(LoggedLines("[pprof]"),
            (std::vector<std::string>{
                "[pprof] Profiling server starting on " + address,
                "[pprof] Profiling server failed: listen tcp " + address + ": bind: Address already in use",
                "[pprof] Profiling server stopped"}));
}

TEST_F(ProfilingServerTest, OnlyLoopbackHostsOnTheListeningPortAreServed) {
  ProfilingEndpoint endpoint(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint.Start(network_.executor());
  const std::string port = std::to_string(endpoint.Port());
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"127.0.0.1", 403},         {"127.0.0.1:1", 403},       {"rebound.example:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    const auto reply = Fetch(endpoint.Port(), {.target = "/debug/pprof/cmdline", .host = host});
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, status) << host;
    if (status == 403) {
      EXPECT_EQ(reply->body, "Forbidden\n") << host;
    }
  }
}

}  // namespace
}  // namespace zelto::debug
