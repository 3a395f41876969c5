// Packing and unpacking DNS messages to and from their wire form, and giving a packed reply another
// asker's id and question without unpacking it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/dns/dns_message.h"

namespace zelto::dns {

common::Result<std::vector<uint8_t>> PackMessage(const ldns_pkt& packet);
// Refuses a message with more than one TSIG record in its additional section (see TsigRecords).
common::Result<PacketPtr> UnpackMessage(std::span<const uint8_t> bytes);

// A query from a program on this machine, unpacked for the virtual resolver: refused when it carries a TSIG
// record, since the service neither checks a signature nor keeps one on the way upstream. Every path that
// takes such a query from the wire unpacks it here. Errors: "unpack dns request: %w".
common::Result<PacketPtr> UnpackQuery(std::span<const uint8_t> query);

// How many TSIG records unpacking takes out of the additional section of `message` as the message's
// signature, each replacing the one before, counted as ldns reads the records (up to where it stops). A
// TSIG record in another section is an ordinary record there and is not counted.
size_t TsigRecords(std::span<const uint8_t> message);

// True when the records the header counts end exactly where `message` ends (no bytes beyond them that
// unpacking would drop, nothing cut short), each where its declared length says, as unpacking reads them,
// and every compression pointer points back to a piece of a name: then the bytes hold the records ldns reads
// from them, also once the id and TTLs are rewritten in place.
bool IsWholeMessage(std::span<const uint8_t> message);

// The one question of a plain query as it stands in `message`: one question, its name written without
// compression, no answer or authority records, at most one record beside it and that an OPT record, the
// records ending where `message` ends (the queries stub resolvers send; unpacking takes each of them).
// Nothing for any other message.
struct WireQuestion {
  std::span<const uint8_t> name;  // its labels up to and with the root label
  uint16_t type = 0;
};
std::optional<WireQuestion> PlainQueryQuestion(std::span<const uint8_t> message);

// Raises every TTL below `floor` in the answer, authority and additional records to `floor`, as
// EnforceMinTtl does for the message: OPT and TSIG records, which unpacking takes out of those
// sections, keep theirs. False, and `message` untouched, unless it IsWholeMessage.
bool RaiseTtlsInPlace(std::span<uint8_t> message, uint32_t floor);

// `reply` with the id and the question section of `query`; for a reply as PackMessage wrote it byte
// for byte what packing it after CopyIdAndQuestion gives. Only when both question sections hold the same
// questions, names alike but for ASCII letter case and classes free, written without compression: then
// every name of the rest of the reply is compressed against the same offsets. Nothing otherwise.
std::optional<std::vector<uint8_t>> WithQueryIdAndQuestion(std::span<const uint8_t> reply,
                                                           std::span<const uint8_t> query);

}  // namespace zelto::dns
