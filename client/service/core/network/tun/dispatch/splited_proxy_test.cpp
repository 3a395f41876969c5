/*
 * Tests the dispatcher through SplitedProxyTest, which wires fakes into its deps: a rules map that
 * defaults to PROXY, a FakeHijacker, a FakeTunnel, a local breaker and a recorder for
 * initDNSDialer calls. Two tests swap in the real ManagerHijacker with a live DNSManager, to check
 * UDP, TCP and answers given in place. Other tests cover DIRECT over loopback, ChangeProxy, and
 * breaker counting through FailingDirect. The breaker is also tested on its own, with a clock the
 * test moves.
 */
#include "client/service/core/network/tun/dispatch/splited_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <cstring>
#include <map>
#include <string>

#include "client/service/common/owned.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/rule_routes.h"
#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/network/tun/dial/testing/coroutine_fixture.h"
#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using rule::Target;
using testing::FakeHijacker;
using testing::FakeTunnel;
using testing::Flow;

// Fails every direct UDP socket; TCP is not used by the tests that take it.
class FailingDirect final : public DirectDialer {
 public:
  asio::awaitable<common::Result<asio::ip::tcp::socket>> DialContext(std::string, std::string) override {
    // No test that uses this dialer routes TCP to DIRECT.
    co_return common::Error("unused");
  }
  common::Result<asio::ip::udp::socket> ListenPacket(const asio::any_io_executor& executor, std::string_view,
                                                     std::string_view) override {
    // Every call is counted, so a test can tell a breaker refusal, which makes no call, from a
    // failed socket.
    ++attempts;
    if (fail) return common::Error("socket: too many open files");
    // With fail cleared it gives a real loopback socket, which the breaker would count as a
    // success.
    return asio::ip::udp::socket(executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  int attempts = 0;
  bool fail = true;
};

class SplitedProxyTest : public ::testing::Test {
 protected:
  SplitedProxyDeps Deps(std::shared_ptr<DirectDialer> direct = nullptr) {
    // The defaults are the starting point, so direct stays the real bound dialer unless a test
    // passes its own.
    SplitedProxyDeps deps = DefaultSplitedProxyDeps();
    deps.match = [this](std::string_view address) {
      const auto it = rules_.find(std::string(address));
      // An address with no rule goes to PROXY, so most tests need no rules at all.
      return it == rules_.end() ? Target::Proxy : it->second;
    };
    if (direct) deps.direct = std::move(direct);
    deps.dns = hijacker_;
    deps.breaker = &breaker_;
    // Records each tunnel passed in, instead of reaching the real DNS manager.
    deps.initDNSDialer = [this](const std::shared_ptr<TunnelProxy>& proxy) { dns_dialers_.push_back(proxy); };
    return deps;
  }
  common::Result<std::shared_ptr<Stream>> Tcp(SplitedProxy& dispatcher, const FlowDescription& flow) {
    // Runs the dial on io_ until it completes and unwraps the awaited result.
    return *Await(io_, dispatcher.DialContext(Deadline::max(), flow));
  }
  common::Result<std::shared_ptr<PacketConn>> Udp(SplitedProxy& dispatcher, const FlowDescription& flow) {
    return *Await(io_, dispatcher.DialUDP(flow));
  }

  asio::io_context io_;
  std::map<std::string, Target> rules_;
  std::shared_ptr<FakeHijacker> hijacker_ = std::make_shared<FakeHijacker>();
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>("tunnel-1");
  udpCircuitBreaker breaker_;
  std::vector<std::shared_ptr<TunnelProxy>> dns_dialers_;
  // What the default dependencies reach: the service's dialer and breaker.
  testing::InstalledDialer service_dialer_;
  udpCircuitBreaker service_breaker_;
  // Declared after service_breaker_, so it is built after it and destroyed before it.
  common::Installation<udpCircuitBreaker> service_breaker_installed_{service_breaker_};
};

TEST(ShouldHijackDNS, OnlyPort53OfTheVirtualResolver) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool hijack;
  };
  for (const Case& c :
       {Case{"198.18.0.2", 53, true}, Case{"fd18::2", 53, true}, Case{"198.18.0.2", 54, false},
        Case{"fd18::2", 5353, false}, Case{"192.0.2.53", 53, false}, Case{"198.18.0.1", 53, false},
        Case{"::ffff:198.18.0.2", 53, false}}) {
    EXPECT_EQ(shouldHijackDNS(asio::ip::make_address(c.address), c.port), c.hijack)
        << c.address << ":" << c.port;
  }
}

// Every route target for TCP and UDP: DNS to the virtual resolver reaches the DNS manager whatever the
// rules say, the rest goes where its destination's rule sends it.
TEST_F(SplitedProxyTest, EachFlowGoesWhereItsRouteSays) {
  rules_ = {{"198.18.0.2", Target::Reject}, {"fd18::2", Target::Reject},    {"192.0.2.53", Target::Proxy},
            {"203.0.113.5", Target::Proxy}, {"2001:db8::5", Target::Proxy}, {"203.0.113.66", Target::Reject}};
  SplitedProxy dispatcher(tunnel_, Deps());
  struct Case {
    Network network;
    const char* address;
    std::uint16_t port;
    const char* expect;  // origin of the outbound side, or the error text
  };
  const Case cases[] = {
      {Network::kTcp, "198.18.0.2", 53, "dns-manager"},
      {Network::kUdp, "198.18.0.2", 53, "dns-manager"},
      {Network::kTcp, "fd18::2", 53, "dns-manager"},
      {Network::kUdp, "fd18::2", 53, "dns-manager"},
      {Network::kUdp, "198.18.0.2", 54, "connection rejected"},
      {Network::kTcp, "198.18.0.2", 54, "connection rejected"},
      {Network::kUdp, "192.0.2.53", 53, "tunnel-1"},
      {Network::kTcp, "203.0.113.5", 443, "tunnel-1"},
      {Network::kUdp, "2001:db8::5", 443, "tunnel-1"},
      {Network::kTcp, "203.0.113.66", 80, "connection rejected"},
      {Network::kUdp, "203.0.113.66", 80, "connection rejected"},
  };
  for (const Case& c : cases) {
    const FlowDescription flow = Flow(c.network, c.address, c.port);
    std::string got;
    if (c.network == Network::kTcp) {
      auto stream = Tcp(dispatcher, flow);
      // The fake stream's origin names whichever side produced it. dynamic_cast throws
      // std::bad_cast if the stream is some other type.
      got = stream.ok() ? dynamic_cast<testing::FakeStream&>(**stream).origin : stream.error().Message();
    } else {
      auto conn = Udp(dispatcher, flow);
      got = conn.ok() ? dynamic_cast<testing::FakePacketConn&>(**conn).origin : conn.error().Message();
    }
    EXPECT_EQ(got, c.expect) << NetworkText(c.network) << " " << DestinationText(flow);
  }
  // The DNS manager got the flows' own addresses.
  ASSERT_EQ(hijacker_->streams.size(), 2u);
  // The source is the endpoint the Flow helper put in the flow, passed on unchanged.
  EXPECT_EQ(hijacker_->streams[0].first,
            asio::ip::tcp::endpoint(asio::ip::make_address("198.18.0.1"), 40000));
  EXPECT_EQ(hijacker_->streams[1].second, asio::ip::tcp::endpoint(asio::ip::make_address("fd18::2"), 53));
  ASSERT_EQ(hijacker_->packets.size(), 2u);
  EXPECT_EQ(hijacker_->packets[0], asio::ip::udp::endpoint(asio::ip::make_address("198.18.0.2"), 53));
  // The tunnel saw exactly the three PROXY flows.
  EXPECT_EQ(tunnel_->dialed.size(), 3u);
}

// With the service's own hijacker the flows reach its DNS manager: an AAAA question, which the manager
// answers itself, comes back as an answer to it, over UDP and over TCP.
TEST_F(SplitedProxyTest, HijackedQuestionsReachTheDNSManager) {
  dns::testing::CleanupPools pools;
  common::OwnedModule<dns::DNSManager> manager;
  manager.Emplace(dns::DefaultManagerConfig(), dns::RuleSetRoutes(), pools.threads());
  SplitedProxyDeps deps = Deps();
  // Only the hijacker is real here. Rules, tunnel and breaker stay fake.
  deps.dns = DefaultSplitedProxyDeps().dns;
  SplitedProxy dispatcher(tunnel_, deps);
  const std::vector<std::uint8_t> query =
      dns::testing::ToWire(*dns::testing::MakeQuery("probe.test.", LDNS_RR_TYPE_AAAA, 0x4242));
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(query.data()), query.size());
  // A reply counts as an answer when it is longer than the 12-byte header, repeats ID 0x4242 in
  // its first two bytes and has the QR bit (0x80 of byte 2) set.
  const auto is_answer = [](std::span<const std::byte> reply) {
    return reply.size() > 12 && reply[0] == std::byte{0x42} && reply[1] == std::byte{0x42} &&
           (std::to_integer<int>(reply[2]) & 0x80) != 0;
  };

  auto conn = Udp(dispatcher, Flow(Network::kUdp, "198.18.0.2", 53));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const asio::ip::udp::endpoint resolver(asio::ip::make_address("198.18.0.2"), 53);
  // The UDP connection is unconnected, so the resolver endpoint is given with every write.
  ASSERT_TRUE(Await(io_, (*conn)->WriteTo(bytes, resolver))->ok());
  std::vector<std::byte> buffer(512);
  auto reply =
      *Await(io_, (*conn)->ReadFrom(buffer, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->from, resolver);
  EXPECT_TRUE(is_answer(std::span(buffer).first(reply->size)));
  (*conn)->Close();

  // One task dials, writes and reads: the manager's serving task gives up on a reply nobody reads, and
  // runs until the stream is closed.
  const auto exchange = [&]() -> asio::awaitable<std::vector<std::byte>> {
    std::vector<std::byte> answer;
    auto stream = co_await dispatcher.DialContext(Deadline::max(), Flow(Network::kTcp, "fd18::2", 53));
    // Any failure returns an empty answer, which the size check after the exchange catches.
    if (!stream.ok()) co_return answer;
    const std::shared_ptr<Stream> dns = *stream;
    // DNS over TCP puts a two-byte big-endian length before each message. For a 33-byte query the
    // prefix bytes are 0x00 and 0x21.
    std::vector<std::byte> framed(2 + bytes.size());
    framed[0] = std::byte(query.size() >> 8);
    framed[1] = std::byte(query.size() & 0xff);
    std::memcpy(framed.data() + 2, bytes.data(), bytes.size());
    if (!(co_await dns->Write(framed)).ok()) co_return answer;
    // The answer is whole once the prefix plus the length it gives has arrived. For a prefix of
    // 0x00 0x2d that is 2 + 45 = 47 bytes.
    const auto whole = [&] {
      return answer.size() >= 2 && answer.size() >= 2 + std::to_integer<std::size_t>(answer[0]) * 256 +
                                                        std::to_integer<std::size_t>(answer[1]);
    };
    while (!whole()) {
      auto n = co_await dns->Read(buffer);
      // Stops on a read error or at end of stream, rather than waiting for bytes that will never
      // come.
      if (!n.ok() || *n == 0) break;
      answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    dns->Close();
    co_return answer;
  };
  const std::vector<std::byte> answer = *Await(io_, exchange());
  ASSERT_GT(answer.size(), 2u);
  // Skips the two-byte length prefix before checking the DNS header.
  EXPECT_TRUE(is_answer(std::span(answer).subspan(2)));
}

// A question to the virtual resolver that the manager's cache holds is answered on the spot, on the
// thread that asks; one it must resolve, and any question to another resolver, is not.
TEST_F(SplitedProxyTest, CachedQuestionsToTheVirtualResolverAreAnsweredInPlace) {
  dns::testing::CleanupPools pools;
  common::OwnedModule<dns::DNSManager> manager;
  dns::ManagerConfig config;
  config.DirectUpstreams = {{"scripted", "192.0.2.1:53"}};
  manager.Emplace(config,
                  std::make_shared<dns::testing::FakeRouteTable>(std::map<std::string, dns::RouteTarget>{}),
                  pools.threads());
  manager->SetDialer(std::make_shared<dns::testing::ScriptedDialer>([](const ldns_pkt& query) {
    return dns::testing::ToWire(
        *dns::testing::ReplyTo(query, {dns::FirstQuestion(query)->name + ". 60 IN A 192.0.2.80"}));
  }));
  SplitedProxyDeps deps = Deps();
  deps.dns = DefaultSplitedProxyDeps().dns;
  SplitedProxy dispatcher(tunnel_, deps);
  const auto wire = [](const char* name, std::uint16_t id) {
    return dns::testing::ToWire(*dns::testing::MakeQuery(name, LDNS_RR_TYPE_A, id));
  };
  const auto bytes = [](const std::vector<std::uint8_t>& query) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(query.data()), query.size());
  };
  // A first query for cached.test, with ID 1, resolves through the scripted upstream and fills the
  // cache.
  ASSERT_TRUE(dns::RunBlocking(manager->HandleDNSQueryAsync(wire("cached.test.", 1))));

  const std::vector<std::uint8_t> repeat = wire("cached.test.", 0x4343);
  // The same name with a new ID, 0x4343, should come from the cache with the ID rewritten to
  // match.
  const auto answered = dispatcher.AnswerUdpInPlace(Flow(Network::kUdp, "198.18.0.2", 53), bytes(repeat));
  ASSERT_TRUE(answered.has_value());
  ASSERT_GT(answered->size(), 12u);
  EXPECT_EQ((*answered)[0], std::byte{0x43});
  EXPECT_EQ((*answered)[1], std::byte{0x43});
  // A query to another resolver returns nullopt before the manager is asked, so it adds no hit.
  EXPECT_FALSE(dispatcher.AnswerUdpInPlace(Flow(Network::kUdp, "192.0.2.53", 53), bytes(repeat)));
  // An uncached name returns nothing at once, instead of waiting on the upstream.
  EXPECT_FALSE(
      dispatcher.AnswerUdpInPlace(Flow(Network::kUdp, "198.18.0.2", 53), bytes(wire("new.test.", 2))));
  // Only the repeat of cached.test hit the cache. The priming query and new.test were misses.
  EXPECT_EQ(manager->GetMetrics().CacheHits, 1);
}

TEST_F(SplitedProxyTest, ProxyErrorsPassUnchanged) {
  tunnel_->failure = "j6: all paths failed";
  SplitedProxy dispatcher(tunnel_, Deps());
  // With no rules, both flows go to PROXY and reach the failing tunnel.
  auto stream = Tcp(dispatcher, Flow(Network::kTcp, "203.0.113.5", 443));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().Message(), "j6: all paths failed");
  auto conn = Udp(dispatcher, Flow(Network::kUdp, "203.0.113.5", 443));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "j6: all paths failed");
}

// DIRECT goes through the interface-bound dialer (no interface set: the routing table, here loopback).
TEST_F(SplitedProxyTest, DirectUsesTheBoundDialer) {
  rules_ = {{"127.0.0.1", Target::Direct}};
  SplitedProxy dispatcher(tunnel_, Deps());
  // Port 0 lets the OS choose a free port, which the flow then uses.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto stream = Tcp(dispatcher, Flow(Network::kTcp, "127.0.0.1", acceptor.local_endpoint().port()));
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  // The dial has already finished, so the connection is waiting in the backlog and this blocking
  // accept returns.
  asio::ip::tcp::socket accepted = acceptor.accept();
  const std::string hello = "hello direct";
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(hello.data()), hello.size());
  ASSERT_TRUE(Await(io_, (*stream)->Write(bytes))->ok());
  std::string got(hello.size(), '\0');
  asio::read(accepted, asio::buffer(got));
  EXPECT_EQ(got, hello);

  asio::ip::udp::socket server(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto conn = Udp(dispatcher, Flow(Network::kUdp, "127.0.0.1", server.local_endpoint().port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The DIRECT socket is unconnected, so every write names the server.
  ASSERT_TRUE(Await(io_, (*conn)->WriteTo(bytes, server.local_endpoint()))->ok());
  asio::ip::udp::endpoint from;
  const std::size_t n = server.receive_from(asio::buffer(got), from);
  EXPECT_EQ(got.substr(0, n), hello);
  // Echoes back to the address the datagram came from, which is the dispatcher's socket.
  server.send_to(asio::buffer(hello), from);
  std::vector<std::byte> buffer(64);
  auto reply = *Await(io_, (*conn)->ReadFrom(buffer, Deadline::max()));
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->size, hello.size());
  EXPECT_EQ(reply->from, server.local_endpoint());  // plain IPv4, though the socket is IPv6
  // Neither DIRECT flow reached the tunnel.
  EXPECT_TRUE(tunnel_->dialed.empty());
}

TEST_F(SplitedProxyTest, ChangeProxyMovesOnlyLaterFlows) {
  SplitedProxy dispatcher(tunnel_, Deps());
  auto before = Tcp(dispatcher, Flow(Network::kTcp, "203.0.113.5", 443));
  auto second = std::make_shared<FakeTunnel>("tunnel-2");
  dispatcher.ChangeProxy(second);
  auto after = Tcp(dispatcher, Flow(Network::kTcp, "203.0.113.5", 443));
  auto after_udp = Udp(dispatcher, Flow(Network::kUdp, "203.0.113.5", 443));
  ASSERT_TRUE(before.ok() && after.ok() && after_udp.ok());
  // The stream dialled before the change keeps its original tunnel.
  EXPECT_EQ(dynamic_cast<testing::FakeStream&>(**before).origin, "tunnel-1");
  EXPECT_EQ(dynamic_cast<testing::FakeStream&>(**after).origin, "tunnel-2");
  EXPECT_EQ(dynamic_cast<testing::FakePacketConn&>(**after_udp).origin, "tunnel-2");
  // The first tunnel was dialled only once, for the flow before the change.
  EXPECT_EQ(tunnel_->dialed.size(), 1u);
  // The DNS manager's tunnel dialer followed: once at creation, once at the change.
  ASSERT_EQ(dns_dialers_.size(), 2u);
  EXPECT_EQ(dns_dialers_[0], tunnel_);
  EXPECT_EQ(dns_dialers_[1], second);
}

// Direct UDP through the dispatcher: the fifth failure in a row opens the breaker, two probes pass, the
// third is refused; a success closes it.
TEST_F(SplitedProxyTest, DirectUdpFailuresOpenTheBreaker) {
  rules_ = {{"203.0.113.7", Target::Direct}};
  auto direct = std::make_shared<FailingDirect>();
  SplitedProxy dispatcher(tunnel_, Deps(direct));
  const FlowDescription flow = Flow(Network::kUdp, "203.0.113.7", 5000);
  // The first five calls fail at socket creation and the fifth opens the breaker. Calls six and
  // seven are the two probes it lets through, and they fail too.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(Udp(dispatcher, flow).ok()) << i;
  EXPECT_EQ(direct->attempts, 7);  // five failures, then two probes
  // The eighth call is refused by the breaker without reaching ListenPacket, so the count stays at
  // 7.
  auto refused = Udp(dispatcher, flow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "circuit breaker open: too many recent failures");
  EXPECT_EQ(direct->attempts, 7);
  // TCP and PROXY flows are not counted and not refused.
  EXPECT_TRUE(Udp(dispatcher, Flow(Network::kUdp, "203.0.113.5", 5000)).ok());
}

// The breaker on its own, with a clock the test moves.
TEST(UdpCircuitBreaker, OpensOnFiveQuickFailuresAndLetsTwoProbesThrough) {
  using Clock = udpCircuitBreaker::Clock;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  // Every time check the breaker makes reads now, so the test decides when time passes.
  udpCircuitBreaker breaker([&] { return now; });
  const auto fail = [&](int times, std::chrono::seconds apart) {
    for (int i = 0; i < times; ++i) {
      // While the breaker is still closed, each failure is allowed before it is recorded.
      EXPECT_TRUE(breaker.allow());
      breaker.recordError();
      now += apart;
    }
  };
  fail(4, std::chrono::seconds(1));
  EXPECT_TRUE(breaker.allow()) << "four failures leave it closed";
  breaker.recordError();  // the fifth opens it for 3 s
  EXPECT_TRUE(breaker.allow());
  EXPECT_TRUE(breaker.allow());
  EXPECT_FALSE(breaker.allow()) << "a third probe while open";
  // Three seconds after the fifth failure, a new attempt is allowed.
  now += std::chrono::seconds(3);
  EXPECT_TRUE(breaker.allow()) << "tried again after 3 s";
  // The probe count started from 0: a failure reopens it, two probes pass again.
  breaker.recordError();
  EXPECT_TRUE(breaker.allow());
  EXPECT_TRUE(breaker.allow());
  EXPECT_FALSE(breaker.allow());
  // A success closes it at once and resets the count.
  breaker.recordSuccess();
  EXPECT_TRUE(breaker.allow());
  // Four failures after the success leave the breaker closed, which shows the success reset the
  // failure count to zero.
  fail(4, std::chrono::seconds(1));
  EXPECT_TRUE(breaker.allow());
  EXPECT_TRUE(breaker.allow());
  EXPECT_TRUE(breaker.allow()) << "four failures after the success";
}

TEST(UdpCircuitBreaker, FailuresMoreThanTenSecondsApartNeverOpenIt) {
  using Clock = udpCircuitBreaker::Clock;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  udpCircuitBreaker breaker([&] { return now; });
  // Each failure is 11 s after the one before. The test expects 20 of them never to open the
  // breaker, and calls allow three times each round, which is more than an open breaker's two
  // probes.
  for (int i = 0; i < 20; ++i) {
    breaker.recordError();
    now += std::chrono::seconds(11);
    EXPECT_TRUE(breaker.allow());
    EXPECT_TRUE(breaker.allow());
    EXPECT_TRUE(breaker.allow()) << i;
  }
}

}  // namespace
}  // namespace zelto::tun
