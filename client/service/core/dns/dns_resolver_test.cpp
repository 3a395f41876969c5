// The DNS manager against real resolvers on loopback (unbound and dnsmasq) and a resolver that fails on
// purpose, over each transport the manager has: the plain-UDP pool before a dialer is installed, and a
// dialer's UDP (DIRECT) and TCP (PROXY) connections.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/packet_conn.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/testing/resolver_fixture.h"
#include "client/service/core/dns/wire_codec.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/script_server.h"

namespace zelto::dns {
namespace {

using namespace std::chrono_literals;
using testing::MakeQuery;

std::string FirstAnswer(const ldns_pkt& reply) {
  if (ldns_pkt_ancount(&reply) == 0) return "";
  char* text = ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(&reply), 0), 0));
  std::string result(text);
  std::free(text);
  return result;
}

class DNSResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unbound_ = new testing::Unbound({"\"test.\" static"}, {"ttl60.test. 60 IN A 192.0.2.60"});
    dnsmasq_ = new testing::Dnsmasq(
        {"--host-record=ttl60.test,192.0.2.61", "--address=/many.test/192.0.2.99", "--local-ttl=60"});
  }
  static void TearDownTestSuite() {
    delete unbound_;
    delete dnsmasq_;
    faults_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(unbound_->ready());
    ASSERT_TRUE(dnsmasq_->ready());
  }

  // The address of the fault resolver in `mode` (see tests/tools/dns_fault_server.py); one per mode,
  // shared by the tests, since it keeps no state between queries.
  static std::string Fault(const std::string& mode) {
    auto& server = faults_[mode];
    if (server == nullptr) {
      server = std::make_unique<zelto::testing::ScriptServer>("dns_fault_server.py",
                                                              std::vector<std::string>{mode});
    }
    const std::string& url = server->BaseUrl();
    return "127.0.0.1:" + url.substr(url.rfind(':') + 1);
  }

  static inline testing::Unbound* unbound_ = nullptr;
  static inline testing::Dnsmasq* dnsmasq_ = nullptr;
  static inline std::map<std::string, std::unique_ptr<zelto::testing::ScriptServer>> faults_;
};

enum class Transport { PoolDirect, PoolProxy, DialerUdp, DialerTcp };

enum class Outcome {
  Unbound,           // answered by unbound: 192.0.2.60
  Dnsmasq,           // answered by dnsmasq: 192.0.2.61
  UpstreamServfail,  // the first upstream's SERVFAIL, passed on without asking the second
  OwnServfail,       // every upstream failed
};

struct Case {
  const char* first;  // a fault mode, or "unbound" / "dnsmasq"
  const char* second;
  Outcome over_udp;
  Outcome over_tcp;  // the fault resolver speaks UDP only: over TCP it refuses every connection
};

// One query through a fresh manager whose upstreams are `c`'s, each given `timeout`; answers what differs
// from the outcome the case expects (nothing when it matches).
std::vector<std::string> TryCase(const Case& c, Transport transport, std::chrono::milliseconds timeout,
                                 const std::function<std::string(const std::string&)>& address_of) {
  const bool over_tcp = transport == Transport::DialerTcp;
  ManagerConfig config;
  config.DirectUpstreams = {{"first", address_of(c.first)}, {"second", address_of(c.second)}};
  config.ProxyUpstreams = config.DirectUpstreams;
  config.QueryTimeout = timeout;
  const bool proxied = over_tcp || transport == Transport::PoolProxy;
  auto routes = std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{},
                                                          proxied ? RouteTarget::Proxy : RouteTarget::Direct);
  testing::CleanupPools pools;
  DNSManager manager(config, routes, pools.threads());
  // Before a dialer is installed both routes use the plain-UDP pools.
  const bool pooled = transport == Transport::PoolDirect || transport == Transport::PoolProxy;
  if (!pooled) manager.SetDialer(std::make_shared<testing::PlainDNSDialer>());

  PacketPtr reply = manager.handleDNSRequest(*MakeQuery("TTL60.test.", LDNS_RR_TYPE_A, 515));
  std::vector<std::string> differences;
  auto expect = [&differences](const char* what, const auto& got, const auto& wanted) {
    if (got == wanted) return;
    std::ostringstream text;
    text << what << " " << got << ", expected " << wanted;
    differences.push_back(text.str());
  };
  expect("id", ldns_pkt_id(reply.get()), 515);
  const Outcome outcome = over_tcp ? c.over_tcp : c.over_udp;
  switch (outcome) {
    case Outcome::Unbound:
    case Outcome::Dnsmasq:
      expect("answer", FirstAnswer(*reply), outcome == Outcome::Unbound ? "192.0.2.60" : "192.0.2.61");
      if (ldns_pkt_ancount(reply.get()) > 0)
        expect("ttl", testing::TtlAt(ldns_pkt_answer(reply.get()), 0), 3600u);
      expect("cache entries", manager.GetCacheStats().entries, 1);
      expect("route addresses", routes->direct_ips().size() + routes->proxy_ips().size(), 1u);
      break;
    case Outcome::UpstreamServfail:
    case Outcome::OwnServfail:
      expect("rcode", static_cast<int>(ldns_pkt_get_rcode(reply.get())),
             static_cast<int>(LDNS_RCODE_SERVFAIL));
      expect("cache entries", manager.GetCacheStats().entries, 0);
      expect("errors", manager.GetMetrics().Errors, outcome == Outcome::OwnServfail ? 1 : 0);
      expect("upstream queries", manager.GetMetrics().UpstreamQueries,
             outcome == Outcome::OwnServfail ? 0 : 1);
      break;
  }
  return differences;
}

// The time-out must run out on a silent upstream for the next one to be asked, and the same time-out bounds
// the real resolver that then answers. A short one keeps the table quick; on a loaded machine unbound may
// take longer than that to answer, so a case that differs is asked again with a longer time-out, up to the
// manager's own default, and only the last try decides.
constexpr std::chrono::milliseconds kCaseTimeouts[] = {300ms, 1200ms, kQueryTimeout};

TEST_F(DNSResolverTest, UpstreamsAreTriedInTurnUntilOneAnswers) {
  const Case cases[] = {
      {"unbound", "dnsmasq", Outcome::Unbound, Outcome::Unbound},
      {"silent", "unbound", Outcome::Unbound, Outcome::Unbound},
      {"silent", "dnsmasq", Outcome::Dnsmasq, Outcome::Dnsmasq},
      {"oversize", "dnsmasq", Outcome::Dnsmasq, Outcome::Dnsmasq},
      {"wrongonly", "unbound", Outcome::Unbound, Outcome::Unbound},  // another id is no reply
      {"servfail", "unbound", Outcome::UpstreamServfail, Outcome::Unbound},
      {"silent", "silent", Outcome::OwnServfail, Outcome::OwnServfail},
  };
  auto address_of = [](const std::string& which) {
    if (which == "unbound") return unbound_->Address();
    if (which == "dnsmasq") return dnsmasq_->Address();
    return Fault(which);
  };
  for (const Transport transport :
       {Transport::PoolDirect, Transport::PoolProxy, Transport::DialerUdp, Transport::DialerTcp}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.first) + ", " + c.second + ", transport " +
                               std::to_string(static_cast<int>(transport));
      SCOPED_TRACE(name);
      std::vector<std::string> differences;
      for (const std::chrono::milliseconds timeout : kCaseTimeouts) {
        differences = TryCase(c, transport, timeout, address_of);
        if (differences.empty()) break;
        std::cout << "[ slower  ] " << name << " with a time-out of " << timeout.count()
                  << " ms: " << differences.front() << "\n";
      }
      for (const std::string& difference : differences) ADD_FAILURE() << difference;
    }
  }
}

TEST_F(DNSResolverTest, AllDirectUpstreamsFailingIsLoggedAndAnsweredServfail) {
  log::testing::LogCapture log;
  ManagerConfig config;
  config.DirectUpstreams = {{"a", Fault("silent")}, {"b", Fault("oversize")}};
  config.ProxyUpstreams = config.DirectUpstreams;
  config.QueryTimeout = 300ms;
  testing::CleanupPools pools;
  DNSManager manager(config, std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
                     pools.threads());
  manager.SetDialer(std::make_shared<testing::PlainDNSDialer>());
  PacketPtr reply = manager.handleDNSRequest(*MakeQuery("ttl60.test.", LDNS_RR_TYPE_A, 9));
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(log.Count("[dns-manager] all DIRECT upstreams failed"), 1);
  EXPECT_EQ(log.MessagesStartingWith("[dns-manager] exchange UDP ").size(), 2u);
  EXPECT_EQ(log.Count("[dns-manager] dialer set"), 1);
  EXPECT_EQ(log.Count("[dns-request] ttl60.test -> DIRECT"), 1);
}

// A manager that sends every name DIRECT: through the plain-UDP pool when `pooled`, else through a dialer's
// sockets.
std::unique_ptr<DNSManager> AllDirectManager(const ManagerConfig& config, testing::CleanupPools& pools,
                                             bool pooled) {
  auto manager = std::make_unique<DNSManager>(
      config, std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
      pools.threads());
  if (!pooled) manager->SetDialer(std::make_shared<testing::PlainDNSDialer>());
  return manager;
}

// Many flows resolving at once on an event loop, through the dialer's sockets and through the pool's
// (each query takes a client of its own, which keeps its socket): each gets its own answer.
TEST_F(DNSResolverTest, ConcurrentQueriesOnAnEventLoopAreAllAnswered) {
  constexpr int kQueries = 64;
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "dialer");
    ManagerConfig config;
    config.DirectUpstreams = {{"dnsmasq", dnsmasq_->Address()}};
    config.ProxyUpstreams = config.DirectUpstreams;
    testing::CleanupPools pools;
    const std::unique_ptr<DNSManager> owned = AllDirectManager(config, pools, pooled);
    DNSManager& manager = *owned;

    boost::asio::io_context io;
    std::atomic<int> answered{0};
    for (int round = 0; round < 2; ++round) {  // the second round meets the sockets the first kept
      for (int i = 0; i < kQueries; ++i) {
        auto ask = [&manager, &answered, i, round]() -> boost::asio::awaitable<void> {
          const uint16_t id = static_cast<uint16_t>(1000 + i);
          std::shared_ptr<const ldns_pkt> query(MakeQuery(
              "q" + std::to_string(i) + ".r" + std::to_string(round) + ".many.test.", LDNS_RR_TYPE_A, id));
          PacketPtr reply = co_await manager.HandleDNSRequestAsync(query);
          if (ldns_pkt_id(reply.get()) == id && FirstAnswer(*reply) == "192.0.2.99") answered.fetch_add(1);
        };
        boost::asio::co_spawn(io, std::move(ask), boost::asio::detached);
      }
      std::thread second([&io] { io.run(); });
      io.run();
      second.join();
      io.restart();
    }
    EXPECT_EQ(answered.load(), 2 * kQueries);
    EXPECT_EQ(manager.GetMetrics().UpstreamQueries, 2 * kQueries);
  }
}

// The descriptors this process holds now.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One captured UDP flow: writes a query for each of `names` unique names, then reads as many replies and
// gives their RCODEs (-1 for a reply missing or unreadable).
boost::asio::awaitable<std::vector<int>> AskInOneFlow(DNSManager& manager, int flow, int names) {
  auto conn =
      NewDNSPacketConnWithAddrs(manager, co_await boost::asio::this_coro::executor, manager.virtualDNSAddr());
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  std::vector<int> rcodes;
  for (int i = 0; i < names; ++i) {
    const std::string name = "n" + std::to_string(i) + ".f" + std::to_string(flow) + ".test.";
    const std::vector<uint8_t> query =
        testing::ToWire(*MakeQuery(name, LDNS_RR_TYPE_A, static_cast<uint16_t>(i)));
    if (!co_await conn->WriteTo(query, manager.virtualDNSAddr())) rcodes.push_back(-1);
  }
  std::vector<uint8_t> buffer(512);
  while (rcodes.size() < static_cast<size_t>(names)) {
    common::Result<PacketRead> read = co_await conn->ReadFrom(buffer);
    common::Result<PacketPtr> reply =
        read ? UnpackMessage(std::span(buffer.data(), read->size)) : common::Result<PacketPtr>(read.error());
    rcodes.push_back(reply ? ldns_pkt_get_rcode(reply->get()) : -1);
  }
  conn->Close();
  co_return rcodes;
}

// 16 captured flows, each with as many misses under way as a flow may have, toward a silent upstream: the
// manager's bound on exchanges in flight (small here) holds the upstream sockets open at once to the bound;
// the queries past it are answered SERVFAIL without a socket, the others once their exchange times out,
// and then every socket is closed again. Through the dialer's sockets and through the plain-UDP pool.
TEST_F(DNSResolverTest, UpstreamExchangesInFlightAreBoundedAcrossFlows) {
  constexpr int kFlows = 16;
  constexpr int kNames = dnsPacketConn::kMaxResolving;
  constexpr int64_t kBound = 16;
  const std::string silent = Fault("silent");
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "dialer");
    ManagerConfig config;
    config.DirectUpstreams = {{"silent", silent}};
    config.QueryTimeout = 1s;
    config.MaxUpstreamExchanges = kBound;
    testing::CleanupPools pools;
    const std::unique_ptr<DNSManager> owned = AllDirectManager(config, pools, pooled);
    DNSManager& manager = *owned;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread threads[2];
    for (auto& thread : threads) thread = std::thread([&io] { io.run(); });
    // One flow first, so that what the event loop opens once is open before the count.
    ASSERT_EQ(boost::asio::co_spawn(io, AskInOneFlow(manager, -1, 1), boost::asio::use_future).get().size(),
              1u);
    const size_t base = OpenDescriptors();

    std::atomic<bool> done{false};
    size_t peak = base;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, OpenDescriptors());
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::future<std::vector<int>>> flows;
    for (int flow = 0; flow < kFlows; ++flow)
      flows.push_back(
          boost::asio::co_spawn(io, AskInOneFlow(manager, flow, kNames), boost::asio::use_future));
    std::map<int, int> rcodes;
    for (auto& flow : flows) {
      for (int rcode : flow.get()) ++rcodes[rcode];
    }
    done = true;
    sampler.join();
    work.reset();
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(rcodes, (std::map<int, int>{{LDNS_RCODE_SERVFAIL, kFlows * kNames}}));
    EXPECT_LE(peak, base + kBound) << "descriptors open at once past the bound";
    EXPECT_EQ(manager.UpstreamExchangesInFlight(), 0);
    EXPECT_LE(OpenDescriptors(), base) << "sockets left open after the time-out";
    EXPECT_EQ(manager.GetMetrics().Errors, kFlows * kNames + 1);  // and the first flow's
  }
}

}  // namespace
}  // namespace zelto::dns
