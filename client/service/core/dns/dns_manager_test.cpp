/*
 * Drives DNSManager through its synchronous handleDNSRequest, its wire-level HandleDNSQueryAsync
 * and a direct queryUpstream call. A FakeRouteTable decides each name's route, and a
 * ScriptedDialer stands in for the upstreams and records every dial as transport plus address.
 * Most tests build a fresh Harness, so cache and metric counters count only that test's requests.
 * Replies are checked for the asker's id and spelling, the RCODE and the raised TTLs. The tests
 * also check what gets cached, which addresses the route table learns and which counters move.
 */
#include "client/service/core/dns/dns_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns {
namespace {

using testing::FakeRouteTable;
using testing::MakeQuery;
using testing::ReplyTo;
using testing::ScriptedDialer;
using testing::ToWire;

// Upstreams that only the scripted dialer "reaches"; nothing is ever sent to them.
ManagerConfig TestConfig() {
  // Two direct upstreams let a failing first one fall through to the second, as the SERVFAIL
  // test's two UDP dials show; the proxy route has a single upstream.
  ManagerConfig config;
  config.DirectUpstreams = {{"direct-1", "192.0.2.1:53"}, {"direct-2", "192.0.2.2:53"}};
  config.ProxyUpstreams = {{"proxy-1", "198.51.100.1:53"}};
  config.QueryTimeout = std::chrono::milliseconds(200);
  return config;
}

// A manager with fixed routes and a dialer whose upstream answers every A query with 192.0.2.80.
struct Harness {
  // Members are declared routes, dialer, pools, manager, so the manager is built after the route
  // table, dialer and thread pools it is handed, and is destroyed before them. The constructor
  // installs the dialer, so every route here goes through the scripted dialer. The default
  // responder adds back the "." that FirstQuestion strips, and its TTL of 60 lies under the floor,
  // which is why tests read 3600.
  explicit Harness(std::map<std::string, RouteTarget> fixed_routes = {}, testing::Responder responder = nullptr)
      : routes(std::make_shared<FakeRouteTable>(std::move(fixed_routes))),
        dialer(std::make_shared<ScriptedDialer>(responder ? std::move(responder) : [](const ldns_pkt& query) {
          return ToWire(*ReplyTo(query, {FirstQuestion(query)->name + ". 60 IN A 192.0.2.80"}));
        })),
        manager(TestConfig(), this->routes, pools.threads()) {
    manager.SetDialer(dialer);
  }
  PacketPtr Ask(const std::string& name, ldns_rr_type type, uint16_t id = 4711) {
    return manager.handleDNSRequest(*MakeQuery(name, type, id));
  }
  std::shared_ptr<FakeRouteTable> routes;
  std::shared_ptr<ScriptedDialer> dialer;
  testing::CleanupPools pools;
  DNSManager manager;
};

// Gives the first question's owner as ldns writes it, trailing dot included, or an empty string
// when the reply has no question; the ldns-allocated text is freed here.
std::string QuestionText(const ldns_pkt& reply) {
  if (ldns_pkt_qdcount(&reply) == 0) return "";
  char* text = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(&reply), 0)));
  std::string result(text);
  std::free(text);
  return result;
}

// Each case gets its own Harness, so every counter reads 1 or 0 for that single request. PTR and
// AAAA are answered locally with NOERROR and no records. An A query for "wpad" alone, or under
// lan, home, local or localdomain in any letter case, gets NXDOMAIN, while deeper or other names
// go upstream.
TEST(DNSManagerTest, NoiseIsAnsweredLocallyAndOtherNamesAreResolved) {
  struct Case {
    const char* name;
    ldns_rr_type type;
    ldns_pkt_rcode rcode;
    bool noise;  // answered without an upstream
  };
  const Case cases[] = {
      {"10.2.0.192.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NOERROR, true},
      {"wpad.lan.", LDNS_RR_TYPE_PTR, LDNS_RCODE_NOERROR, true},  // PTR wins over the WPAD test
      {"example.test.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, true},
      {"WPAD.lan.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, true},  // AAAA wins over the WPAD test
      {"WPAD.lan.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.LAN.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.home.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.local.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.localdomain.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, true},
      {"wpad.corp.lan.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, false},
      {"wpad.example.com.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, false},
      {"wpadx.lan.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, false},
      {"lan.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    Harness h;
    PacketPtr reply = h.Ask(c.name, c.type, 321);
    EXPECT_EQ(ldns_pkt_id(reply.get()), 321);
    EXPECT_TRUE(ldns_pkt_qr(reply.get()));
    EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), c.rcode);
    // A name given without the trailing dot, such as "wpad", comes back absolute as "wpad.".
    EXPECT_EQ(QuestionText(*reply), std::string(c.name).ends_with(".") ? c.name : std::string(c.name) + ".");
    EXPECT_EQ(ldns_pkt_ancount(reply.get()), c.noise ? 0 : 1);
    EXPECT_EQ(h.dialer->dials().size(), c.noise ? 0u : 1u);
    const MetricsSnapshot metrics = h.manager.GetMetrics();
    EXPECT_EQ(metrics.NoiseFiltered, c.noise ? 1 : 0);
    EXPECT_EQ(metrics.UpstreamQueries, c.noise ? 0 : 1);
    EXPECT_EQ(metrics.TotalRequests, 1);
    // Locally made replies keep the query's RD bit and leave RA clear.
    if (c.noise) {
      EXPECT_TRUE(ldns_pkt_rd(reply.get()));  // copied from the query
      EXPECT_FALSE(ldns_pkt_ra(reply.get()));
    }
  }
}

// The AAAA reply is empty apart from one authority SOA, whose owner keeps the asker's spelling.
// Such a locally made reply is not stored in the cache.
TEST(DNSManagerTest, AaaaGetsTheMadeUpSoaUnderTheAskedName) {
  Harness h;
  PacketPtr reply = h.Ask("Host.Example.TEST.", LDNS_RR_TYPE_AAAA);
  ASSERT_EQ(ldns_pkt_nscount(reply.get()), 1);
  char* text = ldns_rr2str(ldns_rr_list_rr(ldns_pkt_authority(reply.get()), 0));
  EXPECT_STREQ(
      text,
      "Host.Example.TEST.\t3600\tIN\tSOA\tfake-ns.localdomain. hostmaster.localdomain. 1 3600 600 86400 "
      "600\n");
  std::free(text);
  EXPECT_EQ(h.manager.GetCacheStats().entries, 0);
}

// With no question, the reply is FORMERR under the query's id and moves only TotalRequests. With
// two questions, the first alone decides the reply and is echoed.
TEST(DNSManagerTest, QuestionCountOtherThanOne) {
  Harness h;
  PacketPtr none(ldns_pkt_new());
  ldns_pkt_set_id(none.get(), 99);
  PacketPtr reply = h.manager.handleDNSRequest(*none);
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_FORMERR);
  EXPECT_EQ(ldns_pkt_id(reply.get()), 99);
  EXPECT_EQ(ldns_pkt_qdcount(reply.get()), 0);
  const MetricsSnapshot after_none = h.manager.GetMetrics();
  EXPECT_EQ(after_none.TotalRequests, 1);
  EXPECT_EQ(after_none.NoiseFiltered + after_none.CacheHits + after_none.UpstreamQueries + after_none.Errors,
            0);

  // Two questions: the first decides, and the reply carries only that one.
  PacketPtr two = MakeQuery("wpad.lan.", LDNS_RR_TYPE_A, 5);
  PacketPtr second = MakeQuery("example.test.", LDNS_RR_TYPE_A, 5);
  ldns_pkt_push_rr(two.get(), LDNS_SECTION_QUESTION,
                   ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(second.get()), 0)));
  ASSERT_EQ(ldns_pkt_qdcount(two.get()), 2);
  reply = h.manager.handleDNSRequest(*two);
  // wpad.lan. A is noise, so NXDOMAIN shows that only the first question was acted on.
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_NXDOMAIN);
  EXPECT_EQ(ldns_pkt_qdcount(reply.get()), 1);
  EXPECT_EQ(QuestionText(*reply), "wpad.lan.");
}

// A Reject route answers REFUSED with no answer or authority records and never dials, so nothing
// is cached or learned. The test still expects both refusals to count in UpstreamQueries.
TEST(DNSManagerTest, RejectedNameIsRefusedWithNothingCachedOrLearned) {
  Harness h({{"blocked.test", RouteTarget::Reject}});
  for (const uint16_t id : {1, 2}) {
    PacketPtr reply = h.Ask("blocked.test.", LDNS_RR_TYPE_A, id);
    EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_REFUSED);
    EXPECT_EQ(ldns_pkt_id(reply.get()), id);
    EXPECT_EQ(QuestionText(*reply), "blocked.test.");
    EXPECT_EQ(ldns_pkt_ancount(reply.get()) + ldns_pkt_nscount(reply.get()), 0);
  }
  EXPECT_TRUE(h.dialer->dials().empty());
  EXPECT_EQ(h.manager.GetCacheStats().entries, 0);
  EXPECT_EQ(h.manager.GetMetrics().UpstreamQueries, 2);
  EXPECT_TRUE(h.routes->direct_ips().empty());
  EXPECT_TRUE(h.routes->proxy_ips().empty());
}

// The upstream's SOA arrives raised from 60 to 3600. The second round dials again, so an NXDOMAIN
// reply is not cached.
TEST(DNSManagerTest, NxdomainIsPassedOnWithTheFloorAndNotCached) {
  Harness h({}, [](const ldns_pkt& query) {
    return ToWire(*ReplyTo(query, {}, LDNS_RCODE_NXDOMAIN,
                           {"test. 60 IN SOA ns.test. admin.test. 7 3600 600 86400 60"}));
  });
  for (int round = 0; round < 2; ++round) {
    PacketPtr reply = h.Ask("missing.test.", LDNS_RR_TYPE_A);
    EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_NXDOMAIN);
    ASSERT_EQ(ldns_pkt_nscount(reply.get()), 1);
    EXPECT_EQ(testing::TtlAt(ldns_pkt_authority(reply.get()), 0), 3600u);
  }
  EXPECT_EQ(h.dialer->dials().size(), 2u);  // asked again: nothing was cached
  EXPECT_EQ(h.manager.GetMetrics().CacheHits, 0);
}

// Walks a message's wire form and answers the bytes of its OPT record (owner to end of data).
std::vector<uint8_t> OptRecordBytes(const std::vector<uint8_t>& wire) {
  // Returns the offset just past a name. Both top bits set marks a two-byte compression pointer
  // and a zero byte ends the name; otherwise the length byte and its label bytes are skipped.
  // Running off the end gives wire.size().
  auto skip_name = [&wire](size_t at) {
    while (at < wire.size()) {
      const uint8_t length = wire[at];
      if ((length & 0xc0) == 0xc0) return at + 2;
      if (length == 0) return at + 1;
      at += 1 + length;
    }
    return wire.size();
  };
  // Reads a big-endian 16-bit field; offsets 4, 6, 8 and 10 are the header's question, answer,
  // authority and additional counts.
  auto count = [&wire](size_t at) { return static_cast<size_t>(wire[at] << 8 | wire[at + 1]); };
  size_t at = 12;
  // Questions start after the 12-byte header; each is a name followed by 4 bytes of type and
  // class.
  for (size_t i = 0; i < count(4); ++i) at = skip_name(at) + 4;
  const size_t records = count(6) + count(8) + count(10);
  for (size_t i = 0; i < records && at < wire.size(); ++i) {
    const size_t start = at;
    at = skip_name(at);
    // After the owner name come type (2 bytes), class (2), TTL (4) and RDLENGTH (2), so the data
    // ends at at+10+RDLENGTH.
    const bool opt = count(at) == LDNS_RR_TYPE_OPT;
    const size_t end = at + 10 + count(at + 8);
    if (opt)
      return std::vector<uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(start),
                                  wire.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return {};
}

// The OPT record is appended raw to the upstream's serialised reply. The CNAME at 60 and the A at
// 0 rise to 3600, the A at 86400 stays, and the NS at 30 rises to 3600. The OPT bytes must come
// back unchanged, both fresh and from the cache.
TEST(DNSManagerTest, TtlsAreRaisedToTheFloorAndTheOptRecordRoundTrips) {
  // OPT: payload 1232, TTL field 0x01008000 (extended RCODE 1, version 0, DO), a cookie and a private
  // option.
  const std::vector<uint8_t> opt = {0x00, 0x00, 0x29, 0x04, 0xd0, 0x01, 0x00, 0x80, 0x00, 0x00,
                                    0x13, 0x00, 0x0a, 0x00, 0x08, 1,    2,    3,    4,    5,
                                    6,    7,    8,    0xfd, 0xe9, 0x00, 0x03, 'a',  'b',  'c'};
  Harness h({}, [&opt](const ldns_pkt& query) {
    std::vector<uint8_t> wire =
        ToWire(*ReplyTo(query,
                        {"ttl.test. 60 IN CNAME target.test.", "target.test. 86400 IN A 192.0.2.7",
                         "target.test. 0 IN A 192.0.2.8"},
                        LDNS_RCODE_NOERROR, {"test. 30 IN NS ns.test."}));
    // Byte 11 is the low byte of ARCOUNT; incrementing it counts the appended OPT record.
    wire[11] += 1;  // ARCOUNT
    wire.insert(wire.end(), opt.begin(), opt.end());
    return wire;
  });
  PacketPtr reply = h.Ask("ttl.test.", LDNS_RR_TYPE_A);
  ASSERT_EQ(ldns_pkt_ancount(reply.get()), 3);
  const ldns_rr_list* answers = ldns_pkt_answer(reply.get());
  EXPECT_EQ(testing::TtlAt(answers, 0), 3600u);
  EXPECT_EQ(testing::TtlAt(answers, 1), 86400u);
  EXPECT_EQ(testing::TtlAt(answers, 2), 3600u);
  EXPECT_EQ(testing::TtlAt(ldns_pkt_authority(reply.get()), 0), 3600u);
  EXPECT_EQ(OptRecordBytes(ToWire(*reply)), opt);
  // From the cache too.
  PacketPtr again = h.Ask("ttl.test.", LDNS_RR_TYPE_A, 4712);
  EXPECT_EQ(OptRecordBytes(ToWire(*again)), opt);
}

// The second spelling differs only in letter case, so it hits the stored entry. The result is one
// dial and one CacheHit, and the reply has id 200, the asker's spelling and the floored TTL.
TEST(DNSManagerTest, RepeatIsServedFromTheCacheWithTheAskersIdAndSpelling) {
  Harness h;
  PacketPtr first = h.Ask("cached.test.", LDNS_RR_TYPE_A, 100);
  EXPECT_EQ(ldns_pkt_id(first.get()), 100);
  PacketPtr repeat = h.Ask("CaChEd.TeSt.", LDNS_RR_TYPE_A, 200);
  EXPECT_EQ(ldns_pkt_id(repeat.get()), 200);
  EXPECT_EQ(QuestionText(*repeat), "CaChEd.TeSt.");
  ASSERT_EQ(ldns_pkt_ancount(repeat.get()), 1);
  EXPECT_EQ(testing::TtlAt(ldns_pkt_answer(repeat.get()), 0), 3600u);
  EXPECT_EQ(h.dialer->dials().size(), 1u);
  const MetricsSnapshot metrics = h.manager.GetMetrics();
  EXPECT_EQ(metrics.CacheHits, 1);
  EXPECT_EQ(metrics.UpstreamQueries, 1);
  EXPECT_EQ(metrics.TotalRequests, 2);
}

// A packed query is counted once whichever way it takes: a plain one the cache holds is answered off the
// wire under the asker's id and spelling, under the same key the unpacked path stores (escaped bytes
// included), and noise never comes from the cache.
TEST(DNSManagerTest, PackedQueriesAreAnsweredFromTheCacheUnderTheSameKeyAndCountedOnce) {
  Harness h;
  // Packs the query, runs the wire path to completion with RunBlocking, and returns the reply
  // bytes, or an empty vector after a failed expectation.
  const auto ask_packed = [&h](const std::string& name, ldns_rr_type type, uint16_t id) {
    const std::vector<uint8_t> query = ToWire(*MakeQuery(name, type, id));
    common::Result<std::vector<uint8_t>> reply = RunBlocking(h.manager.HandleDNSQueryAsync(query));
    EXPECT_TRUE(reply);
    return reply ? *reply : std::vector<uint8_t>();
  };
  // The escaped space (\032) and the letter case must map to the same cache key on both paths for
  // the packed ask to hit.
  PacketPtr first = h.Ask("odd\\032name.test.", LDNS_RR_TYPE_A, 1);  // unpacked: stores the answer
  ASSERT_EQ(ldns_pkt_ancount(first.get()), 1);
  const std::vector<uint8_t> hit = ask_packed("ODD\\032Name.test.", LDNS_RR_TYPE_A, 2);
  const std::vector<uint8_t> query = ToWire(*MakeQuery("ODD\\032Name.test.", LDNS_RR_TYPE_A, 2));
  ASSERT_GT(hit.size(), query.size());
  // Past the 12-byte header, the hit's bytes begin with the question exactly as sent.
  EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), hit.begin() + 12));  // the asker's question
  common::Result<PacketPtr> message = UnpackMessage(hit);
  ASSERT_TRUE(message);
  EXPECT_EQ(ldns_pkt_id(message->get()), 2);
  EXPECT_EQ(ldns_pkt_ancount(message->get()), 1);

  ask_packed("packed.test.", LDNS_RR_TYPE_A, 3);     // a miss, asked packed
  ask_packed("Packed.Test.", LDNS_RR_TYPE_A, 4);     // its hit
  ask_packed("packed.test.", LDNS_RR_TYPE_AAAA, 5);  // noise
  // There are five requests: the unpacked miss, the packed hit, this packed miss, its hit and the
  // AAAA noise. Only the misses dial, and noise counts as neither a cache hit nor a cache miss.
  EXPECT_EQ(h.dialer->dials().size(), 2u);
  const MetricsSnapshot metrics = h.manager.GetMetrics();
  EXPECT_EQ(metrics.TotalRequests, 5);
  EXPECT_EQ(metrics.CacheHits, 2);
  EXPECT_EQ(metrics.UpstreamQueries, 2);
  EXPECT_EQ(metrics.NoiseFiltered, 1);
  const CacheStats cache = h.manager.GetCacheStats();
  EXPECT_EQ(cache.hit_count, 2);
  EXPECT_EQ(cache.miss_count, 2);
}

// A program's query that carries a TSIG record is refused before it is read, and nothing is asked upstream.
TEST(DNSManagerTest, CapturedQueryWithATsigRecordIsRefused) {
  Harness h;
  const std::vector<uint8_t> query = testing::SignedQueryWire("signed.test.", 1);
  ASSERT_TRUE(UnpackMessage(query));  // a message ldns reads
  // ldns reads this message, so the refusal is the manager's own: the result is an error with this
  // exact text, not a reply packet.
  common::Result<std::vector<uint8_t>> reply = RunBlocking(h.manager.HandleDNSQueryAsync(query));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "unpack dns request: TSIG record");
  EXPECT_TRUE(h.dialer->dials().empty());
}

// Both names resolve through a CNAME to alias.test. The A and AAAA addresses are learned under the
// asked name's route, with the AAAA compressed. DIRECT dials the first direct upstream over UDP,
// and PROXY dials the proxy upstream over TCP.
TEST(DNSManagerTest, AnswerAddressesAreLearnedByTheNamesRouteOverItsTransport) {
  const testing::Responder dual = [](const ldns_pkt& query) {
    const std::string name = FirstQuestion(query)->name + ".";
    return ToWire(*ReplyTo(query, {name + " 60 IN CNAME alias.test.", "alias.test. 60 IN A 192.0.2.9",
                                   "alias.test. 60 IN AAAA 2001:db8:0:0::9"}));
  };
  Harness h({{"direct.test", RouteTarget::Direct}, {"proxy.test", RouteTarget::Proxy}}, dual);
  h.Ask("direct.test.", LDNS_RR_TYPE_A);
  h.Ask("proxy.test.", LDNS_RR_TYPE_A);
  EXPECT_EQ(h.routes->direct_ips(), (std::vector<std::string>{"192.0.2.9", "2001:db8::9"}));
  EXPECT_EQ(h.routes->proxy_ips(), (std::vector<std::string>{"192.0.2.9", "2001:db8::9"}));
  EXPECT_EQ(h.dialer->dials(), (std::vector<std::string>{"udp 192.0.2.1:53", "tcp 198.51.100.1:53"}));
}

// An empty responder reply makes both direct upstreams get dialled in order, then the manager
// builds its own SERVFAIL under the query's id.
TEST(DNSManagerTest, FailedResolutionAnswersServfailAndCountsAnError) {
  Harness h({}, [](const ldns_pkt&) { return std::vector<uint8_t>(); });  // silent upstreams
  PacketPtr reply = h.Ask("silent.test.", LDNS_RR_TYPE_A, 77);
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(ldns_pkt_id(reply.get()), 77);
  EXPECT_EQ(h.dialer->dials(), (std::vector<std::string>{"udp 192.0.2.1:53", "udp 192.0.2.2:53"}));
  const MetricsSnapshot metrics = h.manager.GetMetrics();
  EXPECT_EQ(metrics.Errors, 1);
  EXPECT_EQ(metrics.UpstreamQueries, 0);
  EXPECT_EQ(h.manager.GetCacheStats().entries, 0);
}

TEST(DNSManagerTest, RouteWithoutUpstreamsFails) {
  ManagerConfig config = TestConfig();
  config.ProxyUpstreams.clear();
  testing::CleanupPools pools;
  DNSManager manager(
      config, std::make_shared<FakeRouteTable>(std::map<std::string, RouteTarget>{}, RouteTarget::Proxy),
      pools.threads());
  auto query = MakeQuery("x.test.", LDNS_RR_TYPE_A, 1);
  // No dialer is installed. An empty proxy list fails by message, and a RouteTarget outside the
  // enum is named "UNKNOWN".
  auto result = manager.queryUpstream(*query, RouteTarget::Proxy);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "no proxy upstream configured");
  result = manager.queryUpstream(*query, static_cast<RouteTarget>(7));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "unknown route: UNKNOWN");
}

}  // namespace
}  // namespace zelto::dns
