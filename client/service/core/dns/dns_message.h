// The few DNS message operations the virtual DNS server needs on top of ldns: owned copies, the first
// question, TTL floors and carrying a query's id and question into a reply.
#pragma once

#include <ldns/ldns.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zelto::dns {

struct PacketDeleter {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
// An ldns message owned by the holder.
using PacketPtr = std::unique_ptr<ldns_pkt, PacketDeleter>;

// A deep copy that shares nothing with the original.
PacketPtr ClonePacket(const ldns_pkt& packet);

struct Question {
  std::string name;  // as the client wrote it, without one trailing "."
  uint16_t type = 0;
};

// The first question of the message, or nothing when it has none.
std::optional<Question> FirstQuestion(const ldns_pkt& packet);
// The question FirstQuestion gives for a question whose name stands uncompressed in wire form (its labels
// up to and with the root label) and whose type is `type`.
Question QuestionFromWire(std::span<const uint8_t> name, uint16_t type);

// Raises every TTL below `floor` in the answer, authority and additional sections to `floor`. An OPT
// record keeps its TTL field, which carries the extended RCODE, version and flags rather than a TTL.
void EnforceMinTtl(ldns_pkt& packet, uint32_t floor);

// Gives `reply` the id and the question section of `query`, so a client that randomises the letter case
// of its names finds its own spelling in the reply.
void CopyIdAndQuestion(const ldns_pkt& query, ldns_pkt& reply);

}  // namespace zelto::dns
