// DNS messages: a query from a program on the machine and an upstream's reply, through what the virtual
// DNS server does with them (first question, local replies, reply cache, TTL floors, re-encoding). Bytes the
// fast path passes on as they came must hold the records ldns reads from them, TTL floor included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// True when ldns, reading `message` record by record as it unpacks a message, ends each record where the
// record's declared data length ends, and the last one at the end of the message.
bool LdnsReadsDeclaredLengths(std::span<const std::uint8_t> message) {
  const auto count = [&](std::size_t at) { return std::size_t(message[at] << 8 | message[at + 1]); };
  std::size_t pos = 12;
  const std::pair<ldns_pkt_section, std::size_t> sections[] = {{LDNS_SECTION_QUESTION, count(4)},
                                                               {LDNS_SECTION_ANSWER, count(6)},
                                                               {LDNS_SECTION_AUTHORITY, count(8)},
                                                               {LDNS_SECTION_ADDITIONAL, count(10)}};
  for (auto [section, records] : sections) {
    for (std::size_t i = 0; i < records; ++i) {
      const std::size_t start = pos;
      ldns_rr* record = nullptr;
      if (ldns_wire2rr(&record, message.data(), message.size(), &pos, section) != LDNS_STATUS_OK)
        return false;
      const bool tsig = ldns_rr_get_type(record) == LDNS_RR_TYPE_TSIG;
      ldns_rr_free(record);
      if (section == LDNS_SECTION_QUESTION) continue;
      if (section == LDNS_SECTION_ADDITIONAL && tsig) --records;  // as ldns_wire2pkt counts them
      std::size_t name_end = start;  // the owner name, up to its root or its first pointer
      while (message[name_end] != 0 && message[name_end] < 0xc0) name_end += 1 + message[name_end];
      name_end += message[name_end] == 0 ? 1 : 2;
      if (pos != name_end + 10 + count(name_end + 8)) return false;
    }
  }
  return pos == message.size();
}

std::string Text(const ldns_pkt& packet) {
  char* text = ldns_pkt2str(&packet);
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

// What the fast path does with a message it takes as whole must be what the unpacked path does.
void CheckFastPath(std::span<const std::byte> bytes) {
  const auto message = Bytes(bytes);
  if (!zelto::dns::IsWholeMessage(message)) return;
  auto unpacked = zelto::dns::UnpackMessage(message);
  if (!unpacked) return;
  if (!LdnsReadsDeclaredLengths(message)) __builtin_trap();
  std::vector<std::uint8_t> raised(message.begin(), message.end());
  if (!zelto::dns::RaiseTtlsInPlace(raised, 60)) __builtin_trap();
  // The asker's id goes in as the fast path writes it.
  const std::uint16_t id = static_cast<std::uint16_t>(~(raised[0] << 8 | raised[1]));
  raised[0] = static_cast<std::uint8_t>(id >> 8);
  raised[1] = static_cast<std::uint8_t>(id);
  zelto::dns::EnforceMinTtl(**unpacked, 60);
  ldns_pkt_set_id(unpacked->get(), id);
  auto raised_read = zelto::dns::UnpackMessage(raised);
  if (!raised_read || Text(**raised_read) != Text(**unpacked)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::dns;
  zelto::fuzz::FuzzInput input(data, size);
  const auto query_bytes = input.Piece();
  const auto reply_bytes = input.Rest();
  CheckFastPath(query_bytes);
  CheckFastPath(reply_bytes);
  auto query = UnpackMessage(Bytes(query_bytes));
  auto reply = UnpackMessage(Bytes(reply_bytes));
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
