#include "client/service/core/dns/wire_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"

namespace zelto::dns {
namespace {

using testing::MakeQuery;
using testing::MakeRecord;
using testing::ToWire;

// A stored reply as the cache holds it: a CNAME chain whose names the packer compresses against the
// question and each other, and an EDNS record.
std::vector<uint8_t> StoredReply() {
  PacketPtr reply = MakeQuery("Host.Example.test.", LDNS_RR_TYPE_A, 7);
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER,
                   MakeRecord("HOST.example.test. 3600 IN CNAME edge.cdn.example.test."));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER,
                   MakeRecord("edge.cdn.example.test. 3600 IN A 192.0.2.9"));
  ldns_pkt_set_edns_udp_size(reply.get(), 1232);
  ldns_pkt_set_edns_do(reply.get(), true);
  return ToWire(*reply);
}

// What the cache answered before it kept replies packed: the reply unpacked, given the query's id and
// question, and packed again.
std::vector<uint8_t> RepackedFor(const std::vector<uint8_t>& stored, const ldns_pkt& query) {
  common::Result<PacketPtr> reply = UnpackMessage(stored);
  EXPECT_TRUE(reply);
  CopyIdAndQuestion(query, **reply);
  return ToWire(**reply);
}

TEST(WithQueryIdAndQuestionTest, GivesWhatPackingTheReplyForTheQueryGives) {
  PacketPtr other_case = MakeQuery("hOST.eXAMPLE.TEST.", LDNS_RR_TYPE_A, 0x1234);
  PacketPtr other_class = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 0x4321);
  ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(other_class.get()), 0), LDNS_RR_CLASS_CH);
  const std::vector<uint8_t> stored = StoredReply();
  for (const PacketPtr* query : {&other_case, &other_class}) {
    const std::optional<std::vector<uint8_t>> answer = WithQueryIdAndQuestion(stored, ToWire(**query));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, RepackedFor(stored, **query));
  }
}

TEST(WithQueryIdAndQuestionTest, NothingForAQuestionTheBytesCannotTakeInPlace) {
  PacketPtr two = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 1);
  ldns_pkt_push_rr(two.get(), LDNS_SECTION_QUESTION,
                   ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(two.get()), 0)));
  const PacketPtr queries[] = {
      MakeQuery("hosts.example.test.", LDNS_RR_TYPE_A, 1),  // another length
      MakeQuery("hosx.example.test.", LDNS_RR_TYPE_A, 1),   // same length, another name
      MakeQuery("host.example.test.", LDNS_RR_TYPE_MX, 1),  // another type
      std::move(two),                                       // another count, and a compressed name
  };
  const std::vector<uint8_t> stored = StoredReply();
  for (const PacketPtr& query : queries) EXPECT_FALSE(WithQueryIdAndQuestion(stored, ToWire(*query)));
  EXPECT_FALSE(WithQueryIdAndQuestion(stored, std::vector<uint8_t>(11)));
}

TEST(IsWholeMessageTest, RecordsMustEndWhereTheBytesEnd) {
  const std::vector<uint8_t> whole = StoredReply();
  EXPECT_TRUE(IsWholeMessage(whole));
  EXPECT_TRUE(IsWholeMessage(std::vector<uint8_t>(12)));  // a bare header counting nothing

  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(IsWholeMessage(longer));
  for (size_t cut : {1, 5, 20}) {
    EXPECT_FALSE(IsWholeMessage(std::span(whole).first(whole.size() - cut))) << cut;
  }
  EXPECT_FALSE(IsWholeMessage(std::vector<uint8_t>(11)));
}

// Only the queries unpacking reads as one question and nothing more than EDNS are taken off the wire;
// the name comes back as it stands, up to and with its root label.
TEST(PlainQueryQuestionTest, TakesOneUncompressedQuestionBesideAtMostAnOptRecord) {
  const std::vector<uint8_t> plain = ToWire(*MakeQuery("Host.Example.test.", LDNS_RR_TYPE_MX, 1));
  PacketPtr with_edns = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 2);
  ldns_pkt_set_edns_udp_size(with_edns.get(), 1232);
  ldns_pkt_set_edns_do(with_edns.get(), true);
  const std::vector<uint8_t> edns = ToWire(*with_edns);
  ASSERT_EQ(edns[11], 1);  // the OPT record counted

  const std::optional<WireQuestion> question = PlainQueryQuestion(plain);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->type, LDNS_RR_TYPE_MX);
  const std::vector<uint8_t> name(question->name.begin(), question->name.end());
  const std::vector<uint8_t> expected = {4,   'H', 'o', 's', 't', 7,   'E', 'x', 'a', 'm',
                                         'p', 'l', 'e', 4,   't', 'e', 's', 't', 0};
  EXPECT_EQ(name, expected);
  EXPECT_TRUE(PlainQueryQuestion(edns));
  EXPECT_TRUE(PlainQueryQuestion(ToWire(*MakeQuery(".", LDNS_RR_TYPE_NS, 3))));

  PacketPtr with_answer = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 4);
  ldns_pkt_push_rr(with_answer.get(), LDNS_SECTION_ANSWER,
                   MakeRecord("host.example.test. 60 IN A 192.0.2.1"));
  PacketPtr with_additional = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 5);
  ldns_pkt_push_rr(with_additional.get(), LDNS_SECTION_ADDITIONAL,
                   MakeRecord("host.example.test. 60 IN A 192.0.2.1"));
  PacketPtr two = MakeQuery("a.test.", LDNS_RR_TYPE_A, 6);
  ldns_pkt_push_rr(two.get(), LDNS_SECTION_QUESTION,
                   ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(two.get()), 0)));
  std::vector<uint8_t> compressed = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  std::vector<uint8_t> longer = plain;
  longer.push_back(0);
  const std::vector<std::vector<uint8_t>> refused = {ToWire(*with_answer),
                                                     ToWire(*with_additional),
                                                     ToWire(*two),
                                                     compressed,
                                                     longer,
                                                     std::vector<uint8_t>(plain.begin(), plain.end() - 1),
                                                     std::vector<uint8_t>(12)};
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(PlainQueryQuestion(refused[i])) << i;
}

std::string Text(const ldns_pkt& message) {
  char* text = ldns_pkt2str(&message);
  std::string result(text);
  std::free(text);
  return result;
}

// In place on the bytes what EnforceMinTtl does on the message, the EDNS record's flags (its TTL
// field, here the DO bit) untouched.
TEST(RaiseTtlsInPlaceTest, RaisesWhatEnforceMinTtlRaises) {
  PacketPtr reply = MakeQuery("host.example.test.", LDNS_RR_TYPE_A, 7);
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, MakeRecord("host.example.test. 30 IN A 192.0.2.1"));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, MakeRecord("host.example.test. 7200 IN A 192.0.2.2"));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY,
                   MakeRecord("example.test. 60 IN SOA ns.example.test. admin.example.test. 1 2 3 4 5"));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ADDITIONAL, MakeRecord("ns.example.test. 10 IN A 192.0.2.53"));
  ldns_pkt_set_edns_udp_size(reply.get(), 1232);
  ldns_pkt_set_edns_do(reply.get(), true);
  std::vector<uint8_t> bytes = ToWire(*reply);
  common::Result<PacketPtr> expected = UnpackMessage(bytes);
  ASSERT_TRUE(expected);
  EnforceMinTtl(**expected, 3600);

  ASSERT_TRUE(RaiseTtlsInPlace(bytes, 3600));
  common::Result<PacketPtr> raised = UnpackMessage(bytes);
  ASSERT_TRUE(raised);
  EXPECT_EQ(Text(**raised), Text(**expected));
  EXPECT_TRUE(ldns_pkt_edns_do(raised->get()));

  std::vector<uint8_t> longer = ToWire(*reply);
  longer.push_back(0);
  const std::vector<uint8_t> before = longer;
  EXPECT_FALSE(RaiseTtlsInPlace(longer, 3600));
  EXPECT_EQ(longer, before);
}

// Messages written byte by byte, for what a packer never writes.
using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t answers, uint16_t authority, uint16_t additional, uint16_t id = 0x1234) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          0x81,
          0x80,
          0,
          1,
          0,
          static_cast<uint8_t>(answers),
          0,
          static_cast<uint8_t>(authority),
          0,
          static_cast<uint8_t>(additional)};
}

// "a.test. A IN" at offset 12, which the records' owner names point to.
const Bytes kQuestion = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};

// A record owned by the question's name; its data length as `data` is long unless `declared` says otherwise.
Bytes Record(uint16_t type, uint32_t ttl, const Bytes& data, std::optional<uint16_t> declared = {}) {
  const uint16_t length = declared.value_or(static_cast<uint16_t>(data.size()));
  Bytes record = {0xc0,
                  12,
                  static_cast<uint8_t>(type >> 8),
                  static_cast<uint8_t>(type),
                  0,
                  1,
                  static_cast<uint8_t>(ttl >> 24),
                  static_cast<uint8_t>(ttl >> 16),
                  static_cast<uint8_t>(ttl >> 8),
                  static_cast<uint8_t>(ttl),
                  static_cast<uint8_t>(length >> 8),
                  static_cast<uint8_t>(length)};
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// A TSIG record: algorithm (the question's name), time, fudge, a MAC of `mac_size` bytes (none by
// default), original id, error, no other data.
Bytes Tsig(uint32_t ttl, uint16_t mac_size = 0) {
  Bytes data = {
      0xc0, 12, 0, 0, 0, 0, 0, 1, 1, 44, static_cast<uint8_t>(mac_size >> 8), static_cast<uint8_t>(mac_size)};
  data.resize(data.size() + mac_size, 0x5a);
  data.insert(data.end(), {0x12, 0x34, 0, 0, 0, 0});
  return Record(LDNS_RR_TYPE_TSIG, ttl, data);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Replies whose records ldns reads other than by their declared lengths: the bytes cannot go to the asker
// as they came, or the asker would see other records than the service learned (and added to its rules).
TEST(IsWholeMessageTest, RefusesWhatUnpackingReadsDifferently) {
  const Bytes a_record = Record(LDNS_RR_TYPE_A, 300, {192, 0, 2, 1});
  struct Case {
    const char* what;
    Bytes message;
  };
  const Case cases[] = {
      {"a CNAME whose name ends early, an A record inside its declared data",
       Join({Header(2, 0, 0), kQuestion, Record(LDNS_RR_TYPE_CNAME, 300, Join({{0xc0, 12}, a_record})),
             Record(LDNS_RR_TYPE_A, 300, {203, 0, 113, 66})})},
      {"an A record with eight bytes of data",
       Join({Header(1, 0, 0), kQuestion, Record(LDNS_RR_TYPE_A, 300, {192, 0, 2, 1, 203, 0, 113, 66})})},
      {"an SOA record whose first name runs past its declared data",
       Join({Header(1, 0, 0), kQuestion, Record(LDNS_RR_TYPE_SOA, 300, {0xc0, 12}, 1)})},
      {"a TSIG record before the last additional record",
       Join({Header(1, 0, 2), kQuestion, a_record, Tsig(0), a_record})},
      // Names of bytes the fast path rewrites: the id's second byte (0 here, the root name) and a TTL.
      {"an owner name pointing into the header",
       Join({Header(1, 0, 0, 0x1200), kQuestion, {0xc0, 1, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1}})},
      {"an owner name pointing into a TTL", Join({Header(2, 0, 0),
                                                  kQuestion,
                                                  Record(LDNS_RR_TYPE_A, 0, {192, 0, 2, 1}),
                                                  {0xc0, 30, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 2}})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(UnpackMessage(c.message)) << c.what;
    EXPECT_FALSE(IsWholeMessage(c.message)) << c.what;
    Bytes raised = c.message;
    EXPECT_FALSE(RaiseTtlsInPlace(raised, 3600)) << c.what;
    EXPECT_EQ(raised, c.message) << c.what;
  }
  // The first, as the service reads it: the address inside the CNAME's data, not the one the bytes list.
  common::Result<PacketPtr> read = UnpackMessage(cases[0].message);
  EXPECT_NE(Text(**read).find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(Text(**read).find("203.0.113.66"), std::string::npos);
}

// Records of many kinds, a TSIG record in the answer section (an ordinary record there, whose TTL the floor
// raises) and one at the end of the additional section (taken out by unpacking, left alone).
TEST(RaiseTtlsInPlaceTest, MatchesTheUnpackedPathForEveryKindOfRecord) {
  PacketPtr reply = MakeQuery("host.example.test.", LDNS_RR_TYPE_ANY, 9);
  ldns_pkt_set_qr(reply.get(), true);
  for (const char* text :
       {"host.example.test. 30 IN MX 10 mail.example.test.", "host.example.test. 30 IN TXT \"one\" \"two\"",
        "host.example.test. 30 IN AAAA 2001:db8::1",
        "_x._tcp.example.test. 30 IN SRV 1 2 443 host.example.test.",
        "host.example.test. 30 IN CAA 0 issue \"ca.example.test\"",
        "example.test. 30 IN NS ns.example.test."}) {
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, MakeRecord(text));
  }
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY,
                   MakeRecord("example.test. 30 IN SOA ns.example.test. admin.example.test. 1 2 3 4 5"));
  ldns_pkt_set_edns_udp_size(reply.get(), 1232);
  const Bytes packed = ToWire(*reply);
  ASSERT_TRUE(IsWholeMessage(packed));

  const Bytes with_tsig =
      Join({Header(2, 0, 1), kQuestion, Record(LDNS_RR_TYPE_A, 30, {192, 0, 2, 1}), Tsig(5), Tsig(7)});
  for (const Bytes& message : {packed, with_tsig}) {
    common::Result<PacketPtr> expected = UnpackMessage(message);
    ASSERT_TRUE(expected);
    EnforceMinTtl(**expected, 3600);
    Bytes raised = message;
    ASSERT_TRUE(RaiseTtlsInPlace(raised, 3600));
    common::Result<PacketPtr> got = UnpackMessage(raised);
    ASSERT_TRUE(got);
    EXPECT_EQ(Text(**got), Text(**expected));
  }
  Bytes raised = with_tsig;
  ASSERT_TRUE(RaiseTtlsInPlace(raised, 3600));
  common::Result<PacketPtr> read = UnpackMessage(raised);
  ASSERT_TRUE(read);
  EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(read->get()), 1)), 3600u);  // the answer's TSIG
  EXPECT_EQ(ldns_rr_ttl(ldns_pkt_tsig(read->get())), 7u);
}

// ldns keeps only the last TSIG record it takes out of the additional section and loses the others: a
// message with more than one there is refused before ldns reads it, whether its records end where the bytes
// do or not. Unpacking takes only as many additional records as the count, less one for each TSIG record.
TEST(TsigRecordsTest, MoreThanOneInTheAdditionalSectionIsRefused) {
  const Bytes a_record = Record(LDNS_RR_TYPE_A, 300, {192, 0, 2, 1});
  struct Case {
    const char* what;
    Bytes message;
    size_t tsig;
  };
  const Case cases[] = {
      {"none", Join({Header(1, 0, 1), kQuestion, a_record, a_record}), 0},
      {"one, last", Join({Header(1, 0, 2), kQuestion, a_record, a_record, Tsig(0)}), 1},
      {"one in the answer section and one in the additional",
       Join({Header(2, 0, 1), kQuestion, a_record, Tsig(0), Tsig(0)}), 1},
      {"three, one with a 30,000-byte MAC",
       Join({Header(0, 0, 5), kQuestion, Tsig(0), Tsig(0, 30000), Tsig(0)}), 3},
      {"two before an additional record unpacking never reaches",
       Join({Header(0, 0, 3), kQuestion, Tsig(0), Tsig(0), a_record}), 2},
      {"two, then a record cut short", Join({Header(0, 0, 5), kQuestion, Tsig(0), Tsig(0), {0xc0, 12, 0}}),
       2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TsigRecords(c.message), c.tsig) << c.what;
    common::Result<PacketPtr> read = UnpackMessage(c.message);
    if (c.tsig <= 1) {
      EXPECT_TRUE(read) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().Message(), "more than one TSIG record") << c.what;
    }
  }
}

}  // namespace
}  // namespace zelto::dns
