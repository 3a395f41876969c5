// Replies the DNS manager makes itself, without asking an upstream: error replies, and the answers to
// noise (reverse look-ups, IPv6 address queries and WPAD probes) that should never leave the machine.
#pragma once

#include <string_view>

#include "client/service/core/dns/dns_message.h"

namespace zelto::dns {

// The shape of every reply made here: the request's id and opcode, the response flag, for a QUERY also
// its recursion-desired and checking-disabled flags, its first question when it has one, `rcode`, no
// records and recursion-available not set.
PacketPtr MakeErrorResponse(const ldns_pkt& request, ldns_pkt_rcode rcode);

// True for "wpad" alone and for wpad.lan, wpad.home, wpad.local and wpad.localdomain (one trailing dot
// allowed); `name` is in lower case.
bool IsWpadNoise(std::string_view name);

// The kinds of noise answered here, for a question read already.
enum class NoiseKind { kNone, kReverseLookup, kAddressV6, kWpad };
NoiseKind ClassifyNoise(const Question& question);

// The local answer to a noise query, or nothing when the query is to be resolved: PTR gets an empty
// NOERROR, AAAA an empty NOERROR with a made-up SOA, a WPAD name NXDOMAIN.
PacketPtr TryReplyNoise(const ldns_pkt& request);
// The same when the caller has read the request's first question already.
PacketPtr TryReplyNoise(const ldns_pkt& request, const Question& question);

}  // namespace zelto::dns
