/*
 * Tests the upstream exchanges and the upstream searches against three kinds of peer: a dnsmasq
 * resolver on loopback, scripted fault servers run through ScriptServer and picked by a mode name,
 * and ScriptedUpstream, an in-process UDP peer whose replies each test scripts. The UDP exchange
 * tests run every case through both the blocking and the event-loop exchange (kUdpExchanges), so
 * both must keep the same rules and error messages. The pooled-client tests tell a kept socket
 * from a new one by the source port the upstream records for each query. The manager test reads
 * back the exact bytes the upstream received.
 */
#include "client/service/core/dns/upstream_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/service/core/dns/client_pool.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/testing/resolver_fixture.h"
#include "client/service/core/dns/wire_codec.h"
#include "tests/support/script_server.h"

namespace zelto::dns {
namespace {

using namespace std::chrono_literals;
using testing::MakeQuery;

// Silent and ignored-reply cases wait out this deadline, so it is kept far below kQueryTimeout
// (300 ms against 5000 ms).
constexpr auto kShortTimeout = 300ms;

// Takes whatever follows the last colon of the base URL; a base ending in ":5353" gives "5353".
// With no colon, rfind gives npos, npos + 1 wraps to 0, and the whole string comes back.
std::string PortOf(const zelto::testing::ScriptServer& server) {
  return server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
}

// A real resolver on loopback that answers example.test from its own table and forwards nothing.
struct ExampleDnsmasq : testing::Dnsmasq {
  ExampleDnsmasq() : testing::Dnsmasq({"--address=/example.test/192.0.2.10"}) {}
};

// Dials plain sockets and remembers which addresses were asked.
struct RecordingDial {
  // `tcp` picks DialTcp or DialUdp for every address the returned functions dial.
  explicit RecordingDial(bool over_tcp = false) : tcp(over_tcp) {}
  bool tcp;
  std::vector<std::string> dialed;
  DialFunction Function() {
    // The lambda captures `this`, so the RecordingDial must outlive it. The address is recorded
    // before dialing, so a dial that fails still counts; the TCP half of
    // AllUpstreamsFailingGivesTheRoutesError relies on that.
    return [this](const std::string& address) {
      dialed.push_back(address);
      PlainSocketDialer dialer;
      return tcp ? dialer.DialTcp(address) : dialer.DialUdp(address);
    };
  }
  StreamDialFunction StreamFunction() {
    return [this](const std::string& address) -> boost::asio::awaitable<common::Result<StreamPtr>> {
      // Reuses Function, so stream dials are recorded in `dialed` too; a failed dial returns its
      // error instead of a stream.
      common::Result<ConnectionPtr> connection = Function()(address);
      if (!connection) co_return connection.error();
      co_return BlockingStream(std::move(*connection));
    };
  }
};

// The blocking exchange and the one on an event loop, over the same connection.
using UdpExchange = std::function<common::Result<PacketPtr>(UpstreamConnection&, const ldns_pkt&)>;
// Both entries use kShortTimeout and the same connection type, so a test looping over them checks
// one contract on two code paths.
const std::pair<const char*, UdpExchange> kUdpExchanges[] = {
    {"blocking", [](UpstreamConnection& c, const ldns_pkt& q) { return ExchangeUdp(c, q, kShortTimeout); }},
    {"event loop",
     [](UpstreamConnection& c, const ldns_pkt& q) {
       // Drives the event-loop exchange to its result on the connection's own datagram socket; the
       // connection still owns and closes that socket.
       return RunBlocking(ExchangeOnDatagramSocket(c.DatagramSocket(), q, kShortTimeout));
     }},
};

// A UDP upstream on loopback that answers each query with the datagrams `script` gives for it (none:
// silence), the query's number counted from 0. Remembers where each query came from, and its bytes.
class ScriptedUpstream {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const ldns_pkt& query, int index)>;

  // Binding to loopback port 0 lets the kernel choose the port; getsockname then reads it back
  // into port_. fd_ is declared after script_, so the initializer list runs in declaration order.
  explicit ScriptedUpstream(Script script) : script_(std::move(script)), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A 50 ms receive timeout makes recvfrom return regularly so Serve can see stop_. Without it
    // the destructor's join could wait forever on a silent socket.
    const timeval tick{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join, so the join waits at most one receive tick. The socket is closed
  // only after Serve has ended, so Serve never reads a closed descriptor.
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Both getters return copies taken under mu_, because Serve appends from its own thread.
  std::vector<sockaddr_in> Senders() const {
    std::lock_guard lock(mu_);
    return senders_;
  }
  std::vector<std::vector<uint8_t>> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Sends `bytes` to where query `index` came from.
  void SendTo(size_t index, const std::vector<uint8_t>& bytes) {
    // at() throws if no query with that number has been recorded yet.
    const sockaddr_in to = Senders().at(index);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  // A timeout tick returns -1, so n <= 0 just loops again. Datagrams that do not unpack are
  // neither recorded nor counted, so `index` counts parsed queries only and always equals the
  // query's position in senders_ and queries_. The script runs outside the lock, and each datagram
  // it returns goes back to the query's sender.
  void Serve() {
    uint8_t buffer[4096];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      // Datagrams longer than the 4096-byte buffer arrive cut short and are unpacked in that form.
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      common::Result<PacketPtr> query = UnpackMessage(std::span(buffer, static_cast<size_t>(n)));
      if (!query) continue;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(senders_.size());
        senders_.push_back(from);
        queries_.emplace_back(buffer, buffer + n);
      }
      for (const auto& reply : script_(**query, index))
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Script script_;
  int fd_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<sockaddr_in> senders_;
  std::vector<std::vector<uint8_t>> queries_;
  // Atomic because the destructor writes it while the Serve thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a reply to `query` with one A record for the name of its first question, TTL 60, pointing
// at `address`.
std::vector<uint8_t> AnswerTo(const ldns_pkt& query, const std::string& address) {
  const std::string name = FirstQuestion(query)->name;
  return testing::ToWire(*testing::ReplyTo(query, {name + ". 60 IN A " + address}));
}

std::string FirstAnswerAddress(const ldns_pkt& reply) {
  if (ldns_pkt_ancount(&reply) == 0) return "";
  char* text = ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(&reply), 0), 0));
  std::string result(text);
  free(text);
  return result;
}

// The mixed-case name checks that the resolver's reply still matches the question, and id 4242
// must come back unchanged over both transports.
TEST(UpstreamExchangeTest, RealResolverAnswersOverUdpAndTcp) {
  ExampleDnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.ready());
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    PacketPtr query = MakeQuery("Example.TEST.", LDNS_RR_TYPE_A, 4242);
    RecordingDial dial(tcp);
    const std::vector<DNSUpstream> upstreams = {{"local", dnsmasq.Address()}};
    auto reply = tcp ? QueryWithDialerTcp(*query, upstreams, dial.StreamFunction())
                     : QueryWithDialerUdp(*query, upstreams, dial.Function());
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(ldns_pkt_id(reply->get()), 4242);
    EXPECT_EQ(ldns_pkt_get_rcode(reply->get()), LDNS_RCODE_NOERROR);
    EXPECT_EQ(FirstAnswerAddress(**reply), "192.0.2.10");
  }
}

// "silent" times out and "oversize" fails the read, so both go on to the second upstream. A
// SERVFAIL reply is returned as it is, and the search ends there without dialing the second.
TEST(UpstreamExchangeTest, FailedUpstreamsAreSkippedAndTheFirstReplyEndsTheSearch) {
  ExampleDnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.ready());
  struct Case {
    const char* first_mode;
    ldns_pkt_rcode rcode;  // of the reply answered
    bool second_asked;
  };
  const Case cases[] = {
      {"silent", LDNS_RCODE_NOERROR, true},
      {"oversize", LDNS_RCODE_NOERROR, true},
      {"servfail", LDNS_RCODE_SERVFAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_mode);
    zelto::testing::ScriptServer fake("dns_fault_server.py", {c.first_mode});
    const std::string fake_address = "127.0.0.1:" + PortOf(fake);
    RecordingDial dial;
    PacketPtr query = MakeQuery("example.test.", LDNS_RR_TYPE_A, 77);
    auto reply = QueryWithDialerUdp(*query, {{"fake", fake_address}, {"real", dnsmasq.Address()}},
                                    dial.Function(), kShortTimeout);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(ldns_pkt_get_rcode(reply->get()), c.rcode);
    EXPECT_EQ(dial.dialed.size(), c.second_asked ? 2u : 1u);
  }
}

// The first three modes must still yield a reply with id 900 and one question. The last must end
// in a timeout whose message starts with the read prefix.
TEST(UpstreamExchangeTest, RepliesToAnotherIdOrQuestionAreIgnored) {
  struct Case {
    const char* mode;
    bool answered;
  };
  const Case cases[] = {{"wrongid", true}, {"wrongquestion", true}, {"upper", true}, {"wrongonly", false}};
  for (const Case& c : cases) {
    zelto::testing::ScriptServer fake("dns_fault_server.py", {c.mode});
    for (const auto& [how, exchange] : kUdpExchanges) {
      SCOPED_TRACE(std::string(c.mode) + ", " + how);
      // Each exchange kind gets its own new connection, so a late datagram meant for the other
      // cannot reach it.
      auto connection = PlainSocketDialer().DialUdp("127.0.0.1:" + PortOf(fake));
      ASSERT_TRUE(connection);
      PacketPtr query = MakeQuery("example.test.", LDNS_RR_TYPE_A, 900);
      auto reply = exchange(**connection, *query);
      if (!c.answered) {
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().IsTimeoutInChain()) << reply.error().Message();
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(reply.error().Message().rfind("read response: ", 0), 0u) << reply.error().Message();
        continue;
      }
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(ldns_pkt_id(reply->get()), 900);
      EXPECT_EQ(ldns_pkt_qdcount(reply->get()), 1);
    }
  }
}

// A reply longer than kUdpReplyBufferSize must fail at once with a read error, not by waiting for
// the deadline.
TEST(UpstreamExchangeTest, OversizeUdpReplyFailsTheExchange) {
  zelto::testing::ScriptServer fake("dns_fault_server.py", {"oversize"});
  for (const auto& [how, exchange] : kUdpExchanges) {
    SCOPED_TRACE(how);
    auto connection = PlainSocketDialer().DialUdp("127.0.0.1:" + PortOf(fake));
    ASSERT_TRUE(connection);
    auto reply = exchange(**connection, *MakeQuery("example.test.", LDNS_RR_TYPE_A, 5));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().IsTimeoutInChain()) << reply.error().Message();
    EXPECT_EQ(reply.error().Message().rfind("read response: ", 0), 0u) << reply.error().Message();
  }
}

// A pooled client asks again over the socket of its last exchange with that upstream; a late copy of
// an earlier reply waiting there is no reply to the new question, even under the same id.
TEST(UpstreamExchangeTest, PooledClientKeepsItsSocketAndSkipsStaleReplies) {
  PacketPtr first = MakeQuery("first.test.", LDNS_RR_TYPE_A, 7);
  ScriptedUpstream upstream([&first](const ldns_pkt& query, int index) {
    if (index == 0) return std::vector{AnswerTo(query, "192.0.2.1"), AnswerTo(query, "192.0.2.66")};
    return std::vector{AnswerTo(*first, "192.0.2.66"), AnswerTo(query, "192.0.2.2")};
  });
  ExchangeClient client("udp", kShortTimeout);
  auto reply = client.Exchange(*first, upstream.Address());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(FirstAnswerAddress(**reply), "192.0.2.1");
  reply = client.Exchange(*MakeQuery("second.test.", LDNS_RR_TYPE_A, 7), upstream.Address());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(FirstAnswerAddress(**reply), "192.0.2.2");
  const auto senders = upstream.Senders();
  ASSERT_EQ(senders.size(), 2u);
  // The same source port shows the second query left from the same socket.
  EXPECT_EQ(senders[0].sin_port, senders[1].sin_port) << "the socket was kept";
}

// The kept socket follows the client from one live event loop to another and back, and outlives a loop
// that ends while the client is idle.
TEST(UpstreamExchangeTest, PooledClientKeepsItsSocketAcrossEventLoops) {
  ScriptedUpstream upstream([](const ldns_pkt& query, int) {
    return std::vector<std::vector<uint8_t>>{AnswerTo(query, "192.0.2.3")};
  });
  ExchangeClient client("udp", kShortTimeout);
  // Runs one exchange to completion on `loop`. restart is needed because a context whose run has
  // returned stays stopped, and a later run would return at once.
  auto ask = [&](boost::asio::io_context& loop, uint16_t id) {
    PacketPtr query = MakeQuery("loop.test.", LDNS_RR_TYPE_A, id);
    std::optional<common::Result<PacketPtr>> reply;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
          reply = co_await client.ExchangeAsync(*query, upstream.Address());
        },
        boost::asio::detached);
    loop.restart();
    loop.run();
    // The ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(reply && *reply) << id;
    EXPECT_EQ(FirstAnswerAddress(***reply), "192.0.2.3");
  };
  // `first` is declared outside the block, so `second` is destroyed while `first` lives. Query 5
  // on `first` then checks that the socket survives a loop ending while the client is idle.
  boost::asio::io_context first;
  {
    boost::asio::io_context second;
    ask(first, 1);
    ask(second, 2);
    ask(first, 3);
    ask(second, 4);
  }
  ask(first, 5);
  const auto senders = upstream.Senders();
  ASSERT_EQ(senders.size(), 5u);
  for (const sockaddr_in& sender : senders) EXPECT_EQ(sender.sin_port, senders[0].sin_port);
}

// A time-out closes the client's socket to that upstream: the late reply to the query that timed out
// goes nowhere, even when the next query asks the same question under the same id.
TEST(UpstreamExchangeTest, PooledClientDropsItsSocketAfterATimeOut) {
  // Query 0 is left unanswered so the first exchange times out; from query 1 on, the upstream
  // answers with 192.0.2.2.
  ScriptedUpstream upstream([](const ldns_pkt& query, int index) {
    if (index == 0) return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{AnswerTo(query, "192.0.2.2")};
  });
  ExchangeClient client("udp", kShortTimeout);
  PacketPtr query = MakeQuery("same.test.", LDNS_RR_TYPE_A, 9);
  auto reply = client.Exchange(*query, upstream.Address());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().IsTimeoutInChain()) << reply.error().Message();
  // A late reply with the same id and question goes to the old socket's port. It would match if
  // that socket were still in use.
  upstream.SendTo(0, AnswerTo(*query, "192.0.2.66"));
  reply = client.Exchange(*query, upstream.Address());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(FirstAnswerAddress(**reply), "192.0.2.2");
  const auto senders = upstream.Senders();
  ASSERT_EQ(senders.size(), 2u);
  // A different source port shows the client opened a new socket.
  EXPECT_NE(senders[0].sin_port, senders[1].sin_port) << "a new socket after the time-out";
}

// A query that came packed goes to the upstream in the asker's own bytes when they hold exactly the
// message read from them (a header bit the message does not keep shows it), and packed anew from the
// message when they hold more (a byte beyond its records, which would otherwise go along).
TEST(UpstreamExchangeTest, ManagerSendsTheAskersBytesOnlyWhenTheyAreOneWholeMessage) {
  ScriptedUpstream upstream([](const ldns_pkt& query, int) {
    return std::vector<std::vector<uint8_t>>{AnswerTo(query, "192.0.2.7")};
  });
  ManagerConfig config;
  // The scripted upstream is the only direct upstream, so both queries reach it.
  config.DirectUpstreams = {{"scripted", upstream.Address()}};
  config.QueryTimeout = kShortTimeout;
  testing::CleanupPools pools;
  DNSManager manager(config, std::make_shared<testing::FakeRouteTable>(std::map<std::string, RouteTarget>{}),
                     pools.threads());

  // The header bit set below is not kept in the unpacked message, so finding it at the upstream
  // shows the asker's own bytes were sent.
  std::vector<uint8_t> whole = testing::ToWire(*MakeQuery("whole.test.", LDNS_RR_TYPE_A, 1));
  whole[3] |= 0x40;  // the reserved Z bit
  const std::vector<uint8_t> exact = testing::ToWire(*MakeQuery("extra.test.", LDNS_RR_TYPE_A, 2));
  std::vector<uint8_t> extra = exact;
  // One trailing byte past the records makes the bytes more than one whole message, so the query
  // must be packed anew and reach the upstream as `exact`.
  extra.push_back(0);
  for (const auto* query : {&whole, &extra}) {
    common::Result<std::vector<uint8_t>> reply = RunBlocking(manager.HandleDNSQueryAsync(*query));
    ASSERT_TRUE(reply) << reply.error().Message();
    common::Result<PacketPtr> message = UnpackMessage(*reply);
    ASSERT_TRUE(message);
    EXPECT_EQ(FirstAnswerAddress(**message), "192.0.2.7");
  }
  const auto queries = upstream.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], whole);
  EXPECT_EQ(queries[1], exact);
}

// Only the last upstream's error is wrapped in the route's message, and every upstream must have
// been dialed.
TEST(UpstreamExchangeTest, AllUpstreamsFailingGivesTheRoutesError) {
  zelto::testing::ScriptServer silent("dns_fault_server.py", {"silent"});
  const std::string silent_address = "127.0.0.1:" + PortOf(silent);
  PacketPtr query = MakeQuery("example.test.", LDNS_RR_TYPE_A, 6);

  RecordingDial udp;
  auto direct = QueryWithDialerUdp(*query, {{"a", silent_address}, {"b", silent_address}}, udp.Function(),
                                   kShortTimeout);
  ASSERT_FALSE(direct);
  // Both upstreams are silent, so the wrapped error is the second one's read timeout.
  EXPECT_EQ(direct.error().Message(), "all direct upstreams failed: read response: i/o timeout");
  EXPECT_EQ(udp.dialed.size(), 2u);

  // Nothing listens on TCP there: both dials are refused.
  RecordingDial tcp(true);
  auto proxy = QueryWithDialerTcp(*query, {{"a", silent_address}, {"b", "not-an-address"}},
                                  tcp.StreamFunction(), kShortTimeout);
  ASSERT_FALSE(proxy);
  // The last upstream's address does not parse, so its dial error is the one wrapped; the first
  // upstream's refused dial is still counted.
  EXPECT_EQ(proxy.error().Message(), "all proxy upstreams failed: invalid address not-an-address");
  EXPECT_EQ(tcp.dialed.size(), 2u);
}

// A TCP upstream that sends one byte of the length prefix and then stalls.
TEST(UpstreamExchangeTest, TcpTimeOutInsideAFrameFailsTheExchange) {
  // The listener binds loopback port 0, and getsockname reads back the chosen port.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  auto connection = PlainSocketDialer().DialTcp("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_TRUE(connection);
  // The backlog of 1 completes the connection during DialTcp, so accepting afterwards does not
  // block.
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const uint8_t half_prefix = 0;
  // One zero byte is half of the two-byte length prefix, so the exchange times out while reading
  // the length, not the body.
  ASSERT_EQ(send(accepted, &half_prefix, 1, 0), 1);

  auto reply = ExchangeTcp(**connection, *MakeQuery("example.test.", LDNS_RR_TYPE_A, 8), kShortTimeout);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().IsTimeoutInChain());
  EXPECT_EQ(reply.error().Message(), "read response length: i/o timeout");
  close(accepted);
  close(listener);
}

}  // namespace
}  // namespace zelto::dns
