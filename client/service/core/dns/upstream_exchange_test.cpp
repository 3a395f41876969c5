#include "client/service/core/dns/upstream_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/service/core/dns/dns_test_packets.h"
#include "client/service/core/dns/dns_test_resolvers.h"
#include "tests/support/script_server.h"

namespace zelto::dns {
namespace {

using namespace std::chrono_literals;
using testing::MakeQuery;

constexpr auto kShortTimeout = 300ms;

std::string PortOf(const zelto::testing::ScriptServer& server) {
  return server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
}

// A real resolver on loopback that answers example.test from its own table and forwards nothing.
struct ExampleDnsmasq : testing::Dnsmasq {
  ExampleDnsmasq() : testing::Dnsmasq({"--address=/example.test/192.0.2.10"}) {}
};

// Dials plain sockets and remembers which addresses were asked.
struct RecordingDial {
  explicit RecordingDial(bool over_tcp = false) : tcp(over_tcp) {}
  bool tcp;
  std::vector<std::string> dialed;
  DialFunction Function() {
    return [this](const std::string& address) {
      dialed.push_back(address);
      PlainSocketDialer dialer;
      return tcp ? dialer.DialTcp(address) : dialer.DialUdp(address);
    };
  }
};

std::string FirstAnswerAddress(const ldns_pkt& reply) {
  if (ldns_pkt_ancount(&reply) == 0) return "";
  char* text = ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(&reply), 0), 0));
  std::string result(text);
  free(text);
  return result;
}

TEST(UpstreamExchangeTest, RealResolverAnswersOverUdpAndTcp) {
  ExampleDnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.ready());
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    PacketPtr query = MakeQuery("Example.TEST.", LDNS_RR_TYPE_A, 4242);
    RecordingDial dial(tcp);
    const std::vector<DNSUpstream> upstreams = {{"local", dnsmasq.Address()}};
    auto reply = tcp ? QueryWithDialerTcp(*query, upstreams, dial.Function())
                     : QueryWithDialerUdp(*query, upstreams, dial.Function());
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(ldns_pkt_id(reply->get()), 4242);
    EXPECT_EQ(ldns_pkt_get_rcode(reply->get()), LDNS_RCODE_NOERROR);
    EXPECT_EQ(FirstAnswerAddress(**reply), "192.0.2.10");
  }
}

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

TEST(UpstreamExchangeTest, RepliesToAnotherIdOrQuestionAreIgnored) {
  struct Case {
    const char* mode;
    bool answered;
  };
  const Case cases[] = {{"wrongid", true}, {"wrongquestion", true}, {"upper", true}, {"wrongonly", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    zelto::testing::ScriptServer fake("dns_fault_server.py", {c.mode});
    auto connection = PlainSocketDialer().DialUdp("127.0.0.1:" + PortOf(fake));
    ASSERT_TRUE(connection);
    PacketPtr query = MakeQuery("example.test.", LDNS_RR_TYPE_A, 900);
    auto reply = ExchangeUdp(**connection, *query, kShortTimeout);
    if (!c.answered) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().IsTimeoutInChain()) << reply.error().Message();
      EXPECT_EQ(reply.error().Message().rfind("read response: ", 0), 0u) << reply.error().Message();
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(ldns_pkt_id(reply->get()), 900);
    EXPECT_EQ(ldns_pkt_qdcount(reply->get()), 1);
  }
}

TEST(UpstreamExchangeTest, OversizeUdpReplyFailsTheExchange) {
  zelto::testing::ScriptServer fake("dns_fault_server.py", {"oversize"});
  auto connection = PlainSocketDialer().DialUdp("127.0.0.1:" + PortOf(fake));
  ASSERT_TRUE(connection);
  auto reply = ExchangeUdp(**connection, *MakeQuery("example.test.", LDNS_RR_TYPE_A, 5), kShortTimeout);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().IsTimeoutInChain()) << reply.error().Message();
  EXPECT_EQ(reply.error().Message().rfind("read response: ", 0), 0u) << reply.error().Message();
}

TEST(UpstreamExchangeTest, AllUpstreamsFailingGivesTheRoutesError) {
  zelto::testing::ScriptServer silent("dns_fault_server.py", {"silent"});
  const std::string silent_address = "127.0.0.1:" + PortOf(silent);
  PacketPtr query = MakeQuery("example.test.", LDNS_RR_TYPE_A, 6);

  RecordingDial udp;
  auto direct = QueryWithDialerUdp(*query, {{"a", silent_address}, {"b", silent_address}}, udp.Function(),
                                   kShortTimeout);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "all direct upstreams failed: read response: i/o timeout");
  EXPECT_EQ(udp.dialed.size(), 2u);

  // Nothing listens on TCP there: both dials are refused.
  RecordingDial tcp(true);
  auto proxy = QueryWithDialerTcp(*query, {{"a", silent_address}, {"b", "not-an-address"}}, tcp.Function(),
                                  kShortTimeout);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Message(), "all proxy upstreams failed: invalid address not-an-address");
  EXPECT_EQ(tcp.dialed.size(), 2u);
}

// A TCP upstream that sends one byte of the length prefix and then stalls.
TEST(UpstreamExchangeTest, TcpTimeOutInsideAFrameFailsTheExchange) {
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
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const uint8_t half_prefix = 0;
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
