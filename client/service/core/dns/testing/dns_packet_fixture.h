// Builds DNS messages for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns::testing {

inline PacketPtr MakeQuery(const std::string& name, ldns_rr_type type, uint16_t id) {
  PacketPtr query(ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_id(query.get(), id);
  return query;
}

// An A query for `name` signed with one TSIG record owned by the question's name (empty MAC), packed: a
// message ldns reads.
inline std::vector<uint8_t> SignedQueryWire(const std::string& name, uint16_t id) {
  common::Result<std::vector<uint8_t>> packed = PackMessage(*MakeQuery(name, LDNS_RR_TYPE_A, id));
  EXPECT_TRUE(packed);
  std::vector<uint8_t> query = packed ? *packed : std::vector<uint8_t>(12);
  query[11] = 1;  // one additional record
  query.insert(query.end(), {0xc0, 12,   0, LDNS_RR_TYPE_TSIG,
                             0,    0xff, 0, 0,
                             0,    0,    0, 18,  // header
                             0xc0, 12,   0, 0,
                             0,    0,    0, 1,
                             1,    44,   0, 0,
                             0x12, 0x34, 0, 0,
                             0,    0});  // data
  return query;
}

inline ldns_rr* MakeRecord(const std::string& text) {
  ldns_rr* record = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&record, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return record;
}

// An OPT pseudo-record whose TTL field holds the given extended RCODE, version and flags.
inline ldns_rr* MakeOptRecord(uint32_t ttl_field) {
  ldns_rr* record = ldns_rr_new();
  ldns_rr_set_owner(record, ldns_dname_new_frm_str("."));
  ldns_rr_set_type(record, LDNS_RR_TYPE_OPT);
  ldns_rr_set_class(record, static_cast<ldns_rr_class>(1232));
  ldns_rr_set_ttl(record, ttl_field);
  return record;
}

// A NOERROR reply to (name, type) carrying the given answer records in zone-file form.
inline PacketPtr MakeReply(const std::string& name, ldns_rr_type type,
                           const std::vector<std::string>& answers, uint16_t id = 7) {
  PacketPtr reply = MakeQuery(name, type, id);
  ldns_pkt_set_qr(reply.get(), true);
  for (const std::string& answer : answers)
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, MakeRecord(answer));
  return reply;
}

inline uint32_t TtlAt(const ldns_rr_list* section, size_t index) {
  return ldns_rr_ttl(ldns_rr_list_rr(section, index));
}

}  // namespace zelto::dns::testing
