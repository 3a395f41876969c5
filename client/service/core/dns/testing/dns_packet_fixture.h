// Builds DNS messages for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/service/core/dns/dns_message.h"

namespace zelto::dns::testing {

inline PacketPtr MakeQuery(const std::string& name, ldns_rr_type type, uint16_t id) {
  PacketPtr query(ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_id(query.get(), id);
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
