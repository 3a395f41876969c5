/*
 * Checks the dns_message helpers against ldns itself. FirstQuestion and QuestionFromWire must
 * spell a name as ldns_rdf2str does, less one trailing dot. EnforceMinTtl must raise only low TTLs
 * and leave OPT alone. CopyIdAndQuestion must move the query's id and spelling into a reply
 * without touching its answers.
 */
#include "client/service/core/dns/dns_message.h"

#include <gtest/gtest.h>

#include "client/service/core/dns/testing/dns_packet_fixture.h"

namespace zelto::dns {
namespace {

using testing::MakeOptRecord;
using testing::MakeQuery;
using testing::MakeRecord;
using testing::MakeReply;
using testing::TtlAt;

TEST(FirstQuestionTest, KeepsTheClientsSpellingWithoutTheTrailingDot) {
  PacketPtr query = MakeQuery("ExAmple.COM.", LDNS_RR_TYPE_AAAA, 1);
  const std::optional<Question> question = FirstQuestion(*query);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->name, "ExAmple.COM");
  // 28 is the AAAA record type.
  EXPECT_EQ(question->type, 28);
}

// The name is written as the DNS library writes it, escapes included, for any bytes a label holds, read
// from the unpacked message or straight off the wire alike.
TEST(FirstQuestionTest, NameReadsAsTheLibraryWritesIt) {
  const std::vector<std::vector<uint8_t>> names = {
      {0},                                       // the root
      {3, 'w', 'W', 'w', 0},                     // letter case kept
      {4, 'a', '.', 'b', '\\', 2, '(', ')', 0},  // characters that need a backslash
      {3, ';', ' ', 0x7f, 2, 0x00, 0xff, 0},     // unprintable bytes as \DDD
      {1, '-', 1, '_', 1, '*', 0},
  };
  for (const auto& wire : names) {
    ldns_rdf* owner = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
    ASSERT_NE(owner, nullptr);
    char* expected = ldns_rdf2str(owner);
    PacketPtr query(ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
    std::string want(expected);
    std::free(expected);
    // The expected text is ldns's own output with one trailing dot removed; this line leaves the
    // root's lone "." alone, which the next line handles.
    if (want.size() > 1 && want.back() == '.') want.pop_back();
    if (want == ".") want = "";  // the trailing dot of the root goes too
    EXPECT_EQ(FirstQuestion(*query)->name, want);
    // The unpacked packet and the raw wire bytes must give the same name.
    EXPECT_EQ(QuestionFromWire(wire, LDNS_RR_TYPE_A).name, want);
  }
}

TEST(FirstQuestionTest, NothingWithoutAQuestion) {
  PacketPtr empty(ldns_pkt_new());
  EXPECT_FALSE(FirstQuestion(*empty));
}

// With a floor of 3600, the answer TTLs 60 and 86400 become 3600 and 86400. The NS at 10 and the
// additional A at 0 become 3600, and the OPT record keeps 0x8000.
TEST(EnforceMinTtlTest, RaisesLowTtlsInEverySectionAndLeavesOptAlone) {
  PacketPtr reply = MakeReply("example.com", LDNS_RR_TYPE_A,
                              {"example.com. 60 IN A 192.0.2.1", "example.com. 86400 IN A 192.0.2.2"});
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY, MakeRecord("example.com. 10 IN NS ns.example.com."));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ADDITIONAL, MakeRecord("ns.example.com. 0 IN A 192.0.2.53"));
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ADDITIONAL, MakeOptRecord(0x8000));

  EnforceMinTtl(*reply, 3600);

  EXPECT_EQ(TtlAt(ldns_pkt_answer(reply.get()), 0), 3600u);
  EXPECT_EQ(TtlAt(ldns_pkt_answer(reply.get()), 1), 86400u);
  EXPECT_EQ(TtlAt(ldns_pkt_authority(reply.get()), 0), 3600u);
  EXPECT_EQ(TtlAt(ldns_pkt_additional(reply.get()), 0), 3600u);
  EXPECT_EQ(TtlAt(ldns_pkt_additional(reply.get()), 1), 0x8000u);
}

// The reply starts with id 7 and its own lower-case question. Afterwards only the id and question
// differ, and its single answer remains.
TEST(CopyIdAndQuestionTest, ReplyCarriesTheQuerysIdAndSpelling) {
  PacketPtr reply = MakeReply("example.com", LDNS_RR_TYPE_A, {"example.com. 60 IN A 192.0.2.1"}, 7);
  PacketPtr query = MakeQuery("eXample.Com", LDNS_RR_TYPE_A, 0x1234);

  CopyIdAndQuestion(*query, *reply);

  EXPECT_EQ(ldns_pkt_id(reply.get()), 0x1234);
  EXPECT_EQ(ldns_pkt_qdcount(reply.get()), 1);
  EXPECT_EQ(FirstQuestion(*reply)->name, "eXample.Com");
  EXPECT_EQ(ldns_pkt_ancount(reply.get()), 1);
}

}  // namespace
}  // namespace zelto::dns
