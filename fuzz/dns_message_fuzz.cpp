// DNS messages: a query from a program on the machine and an upstream's reply, through what the virtual
// DNS server does with them (first question, local replies, reply cache, TTL floors, re-encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "client/service/core/dns/dns_cache.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/local_replies.h"
#include "client/service/core/dns/wire_codec.h"
#include "fuzz/fuzz_input.h"

namespace {

std::span<const std::uint8_t> Bytes(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The first question's name is written without ldns's formatter; both must give the same text.
void CheckQuestionName(const ldns_pkt& packet) {
  const auto question = zelto::dns::FirstQuestion(packet);
  if (!question) return;
  const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(&packet), 0));
  char* formatted = ldns_rdf2str(owner);
  if (formatted == nullptr) return;
  std::string expected = formatted;
  std::free(formatted);
  if (!expected.empty() && expected.back() == '.') expected.pop_back();
  if (question->name != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::dns;
  zelto::fuzz::FuzzInput input(data, size);
  auto query = UnpackMessage(Bytes(input.Piece()));
  auto reply = UnpackMessage(Bytes(input.Rest()));
  if (query) {
    const ldns_pkt& request = **query;
    CheckQuestionName(request);
    if (auto noise = TryReplyNoise(request)) (void)PackMessage(*noise);
    if (auto error = MakeErrorResponse(request, LDNS_RCODE_SERVFAIL)) (void)PackMessage(*error);
    (void)PackMessage(request);
  }
  if (reply) {
    ldns_pkt& answer = **reply;
    (void)ExtractMinTtl(answer);
    CheckQuestionName(answer);
    EnforceMinTtl(answer, 60);
    if (query) {
      DNSCache cache;
      if (auto question = FirstQuestion(**query)) {
        cache.Set(question->name, question->type, answer);
        if (auto cached = cache.Get(**query)) (void)PackMessage(*cached);
      }
      CopyIdAndQuestion(**query, answer);
    }
    auto copy = ClonePacket(answer);
    (void)PackMessage(*copy);
  }
  return 0;
}
