#include "client/service/core/dns/dns_message.h"

#include <gtest/gtest.h>

#include "client/service/core/dns/dns_test_packets.h"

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
  EXPECT_EQ(question->type, 28);
}

TEST(FirstQuestionTest, NothingWithoutAQuestion) {
  PacketPtr empty(ldns_pkt_new());
  EXPECT_FALSE(FirstQuestion(*empty));
}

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
