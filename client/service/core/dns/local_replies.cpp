/*
 * Builds the replies the manager makes without an upstream: a bare reply that copies the request's
 * header and first question and carries a chosen rcode, and, for noise, that reply alone or with a
 * made-up SOA. ClassifyNoise picks the kind from the question's type first and its name second.
 * TryReplyNoise turns that kind into a reply, or returns null so that the query goes on to be
 * resolved. Every record added is built or cloned here, so the reply owns its records apart from
 * the request.
 */
#include "client/service/core/dns/local_replies.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace zelto::dns {
namespace {

constexpr uint32_t kSoaTtl = 3600;

// Null when the request has no question section or an empty one; the record returned stays owned
// by the request.
ldns_rr* FirstQuestionRecord(const ldns_pkt& request) {
  const ldns_rr_list* questions = ldns_pkt_question(&request);
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return nullptr;
  return ldns_rr_list_rr(questions, 0);
}

// The SOA that tells a resolver "this name has no IPv6 address" and may be remembered for an hour.
ldns_rr* MakeFakeSoa(const ldns_rdf& owner) {
  // The SOA's two name fields take rdf slots 0 and 1, and the five timers follow in slots 2 to 6.
  ldns_rr* soa = ldns_rr_new_frm_type(LDNS_RR_TYPE_SOA);
  ldns_rr_set_owner(soa, ldns_rdf_clone(&owner));
  ldns_rr_set_class(soa, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(soa, kSoaTtl);
  ldns_rr_set_rdf(soa, ldns_dname_new_frm_str("fake-ns.localdomain."), 0);
  ldns_rr_set_rdf(soa, ldns_dname_new_frm_str("hostmaster.localdomain."), 1);
  constexpr std::array<uint32_t, 5> kTimers = {1, 3600, 600, 86400, 600};  // serial, refresh, retry,
                                                                           // expire, minimum
  for (size_t i = 0; i < kTimers.size(); ++i) {
    // Only the serial is stored as a plain 32-bit integer; refresh, retry, expire and minimum are
    // stored as periods.
    ldns_rr_set_rdf(
        soa, ldns_native2rdf_int32(i == 0 ? LDNS_RDF_TYPE_INT32 : LDNS_RDF_TYPE_PERIOD, kTimers[i]), i + 2);
  }
  return soa;
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// The RD and CD flags are carried over only for a QUERY; for other opcodes this code does not set
// them.
PacketPtr MakeErrorResponse(const ldns_pkt& request, ldns_pkt_rcode rcode) {
  PacketPtr reply(ldns_pkt_new());
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(&request));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(&request));
  if (ldns_pkt_get_opcode(&request) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(&request));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(&request));
  }
  // The question is cloned, so the reply and the request each free their own copy.
  if (const ldns_rr* question = FirstQuestionRecord(request)) {
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  }
  ldns_pkt_set_rcode(reply.get(), rcode);
  return reply;
}

bool IsWpadNoise(std::string_view name) {
  // One trailing dot is dropped first, so "wpad." and "wpad.lan." match as "wpad" and "wpad.lan".
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name == "wpad") return true;
  const size_t dot = name.find('.');
  // Only the first label is compared: "wpadx.lan" fails here, and "wpad.corp.lan" reaches the
  // suffix check with "corp.lan" and fails there.
  if (dot == std::string_view::npos || name.substr(0, dot) != "wpad") return false;
  const std::string_view suffix = name.substr(dot + 1);
  return suffix == "lan" || suffix == "home" || suffix == "local" || suffix == "localdomain";
}

PacketPtr TryReplyNoise(const ldns_pkt& request) {
  const std::optional<Question> question = FirstQuestion(request);
  return question ? TryReplyNoise(request, *question) : nullptr;
}

NoiseKind ClassifyNoise(const Question& question) {
  switch (question.type) {
    case LDNS_RR_TYPE_PTR:  // reverse look-ups never leave the machine
      return NoiseKind::kReverseLookup;
    case LDNS_RR_TYPE_AAAA:
      return NoiseKind::kAddressV6;
    default:
      // Lowered only when it may be a WPAD name: every question passes here.
      return question.name.size() >= 4 && strncasecmp(question.name.c_str(), "wpad", 4) == 0 &&
                     IsWpadNoise(LowerCase(question.name))
                 ? NoiseKind::kWpad
                 : NoiseKind::kNone;
  }
}

PacketPtr TryReplyNoise(const ldns_pkt& request, const Question& question) {
  switch (ClassifyNoise(question)) {
    case NoiseKind::kReverseLookup:
      return MakeErrorResponse(request, LDNS_RCODE_NOERROR);
    case NoiseKind::kAddressV6: {
      PacketPtr reply = MakeErrorResponse(request, LDNS_RCODE_NOERROR);
      ldns_pkt_push_rr(reply.get(), LDNS_SECTION_AUTHORITY,
                       MakeFakeSoa(*ldns_rr_owner(FirstQuestionRecord(request))));
      return reply;
    }
    case NoiseKind::kWpad:
      return MakeErrorResponse(request, LDNS_RCODE_NXDOMAIN);
    case NoiseKind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace zelto::dns
