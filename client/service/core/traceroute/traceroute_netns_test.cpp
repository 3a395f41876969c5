// The tracer over real forwarding routers: hops in order with their addresses, a stop at the target, a
// silent router timing out, and another program's pings read past.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/traceroute/icmp_probe.h"
#include "client/service/core/traceroute/trace_chain.h"
#include "client/service/core/traceroute/tracer.h"
#include "gtest/gtest.h"

namespace zelto::traceroute {
namespace {

using testing::ScopedNetnsEntry;
using testing::TraceChain;

// Eight hops exceed the chain's four, so a trace that ends early shows it stopped at the target
// rather than at the limit.
const TraceOptions kQuick{.MaxHops = 8, .Timeout = std::chrono::milliseconds(300), .Retries = 2};

// A tracer whose look-ups run on a pool of the calling thread's namespace: the client's.
struct ClientTracer {
  // Declared before the tracer so it outlives it: the tracer's destructor waits for look-ups still
  // on this pool.
  common::BlockingPool lookups{2, std::chrono::seconds(1), "lookups"};
  WindowsTracer tracer{lookups};
};

std::vector<std::string> HopAddresses(const TraceResult& result) {
  std::vector<std::string> addresses;
  for (const auto& hop : result.Hops) addresses.push_back(hop.IP);
  return addresses;
}

TEST(TracerNetns, ListsEveryRouterInOrderAndStopsAtTheTarget) {
  const tun::testing::InstalledDialer dialer;  // binds the probes
  TraceChain chain;
  chain.RunInClient([&] {
    std::vector<int> seen_ttls;
    ClientTracer client;
    auto [result, error] = client.tracer.TraceWithCallback(
        TraceChain::kTarget, kQuick, [&](const Hop& hop) { seen_ttls.push_back(hop.TTL); });
    ASSERT_FALSE(error);
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(HopAddresses(result),
              std::vector<std::string>(TraceChain::kHops.begin(), TraceChain::kHops.end()));
    // The callback fires once per hop in TTL order, and nothing follows the target's answer at TTL
    // 4.
    EXPECT_EQ(seen_ttls, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(result.TotalHops, 4);
    EXPECT_TRUE(result.ReachedTarget);
    EXPECT_EQ(result.TargetIP, TraceChain::kTarget);
    for (const auto& hop : result.Hops) {
      EXPECT_FALSE(hop.Timeout);
      EXPECT_GT(hop.RTT, Duration::zero());
      // Documentation addresses match no route prefix, so every hop and the whole route read
      // unknown, quality 1.
      EXPECT_EQ(hop.routeType.Key(), "unknown");
    }
    EXPECT_GT(result.AvgRTT, Duration::zero());
    EXPECT_EQ(result.routeType.Key(), "unknown");
    EXPECT_EQ(result.RouteQuality, 1);
  });
}

TEST(TracerNetns, SilentRouterTimesOutAndTheTraceGoesOn) {
  const tun::testing::InstalledDialer dialer;  // binds the probes
  TraceChain chain;
  chain.Silence(2);
  chain.RunInClient([&] {
    ClientTracer client;
    auto [result, error] = client.tracer.Trace(TraceChain::kTarget, kQuick);
    ASSERT_FALSE(error);
    ASSERT_EQ(result.Hops.size(), 4u);
    EXPECT_TRUE(result.Hops[1].Timeout);
    EXPECT_EQ(result.Hops[1].IP, "");
    EXPECT_TRUE(result.Hops[1].routeType.Empty());
    EXPECT_EQ(result.Hops[2].IP, "192.0.2.10");
    EXPECT_TRUE(result.ReachedTarget);
    Duration sum{0};
    for (const auto& hop : result.Hops) sum += hop.RTT;
    // Three hops answered, and the silent hop adds zero RTT to the sum, so sum / 3 equals the
    // tracer's average over answered hops.
    EXPECT_EQ(result.AvgRTT, sum / 3);  // the silent hop does not count
  });
}

TEST(TracerNetns, AnotherProgramsEchoRepliesAreIgnored) {
  const tun::testing::InstalledDialer dialer;  // binds the probes
  TraceChain chain;
  chain.RunInClient([&] {
    // Another program pings router 1 every 10 ms with an identifier of its own; its replies reach our raw
    // socket too, at every TTL.
    std::atomic<bool> stop{false};
    std::jthread pinger([&] {
      const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
      // MatchProbeReply rejects a reply whose identifier differs from the probe's, so these
      // replies must be read past rather than taken as hops.
      const auto id = static_cast<uint16_t>((getpid() + 1) & 0xFFFF);
      // Ends when the trace finishes or after 1999 requests at 10 ms apart.
      for (uint16_t sequence = 1; !stop && sequence < 2000; ++sequence) {
        const auto request = BuildEchoRequest(id, sequence);
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(fd);
    });
    // Lets a few pings go out first so their replies are already arriving when the first probe is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ClientTracer client;
    auto [result, error] = client.tracer.Trace(TraceChain::kTarget, kQuick);
    stop = true;
    ASSERT_FALSE(error);
    EXPECT_EQ(HopAddresses(result),
              std::vector<std::string>(TraceChain::kHops.begin(), TraceChain::kHops.end()));
    EXPECT_TRUE(result.ReachedTarget);
  });
}

TEST(TracerNetns, NoHopAnswersForAnUnreachableTarget) {
  const tun::testing::InstalledDialer dialer;  // binds the probes
  TraceChain chain;
  chain.RunInClient([&] {
    ClientTracer client;
    // The blackhole keeps sends from leaving the client, yet the tracer still records a timed-out
    // hop for each TTL up to MaxHops and no error.
    auto [result, error] = client.tracer.Trace(TraceChain::kUnreachable, {.MaxHops = 3, .Retries = 2});
    ASSERT_FALSE(error);
    ASSERT_EQ(result.Hops.size(), 3u);
    for (const auto& hop : result.Hops) EXPECT_TRUE(hop.Timeout);
    EXPECT_FALSE(result.ReachedTarget);
    // No hop answered, so the divide is skipped and AvgRTT keeps its zero default.
    EXPECT_EQ(result.AvgRTT, Duration::zero());
  });
}

}  // namespace
}  // namespace zelto::traceroute
