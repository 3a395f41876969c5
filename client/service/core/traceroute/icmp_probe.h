// The probe behind the tracer: ICMPv4 echo requests on a raw socket, one TTL after the other. A message
// counts as a hop's reply only when it answers this very probe: an Echo Reply carrying our identifier and
// sequence number, or a Time Exceeded / Destination Unreachable that quotes our request. Anything else
// (other programs' pings, late replies to an earlier probe) is read past until the deadline.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/traceroute/reverse_lookup.h"
#include "client/service/core/traceroute/tracer.h"

namespace zelto::traceroute {

// An echo request with 56 zero bytes of data and its checksum.
std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t sequence);

// The ICMP type of `packet` (an IPv4 datagram as a raw socket reads it) when it answers the echo request
// (`id`, `sequence`) sent to `target`; nothing otherwise.
std::optional<uint8_t> MatchProbeReply(std::span<const uint8_t> packet, in_addr target, uint16_t id,
                                       uint16_t sequence);

struct ProbeOutcome {
  std::vector<Hop> hops;
  std::optional<common::Error> error;
};

// Probes `target` with TTL 1, 2, ... until it answers or `maxHops` is reached; `onHop` sees each hop, named
// by `names`. A request for `stop` ends the trace at once ("trace stopped"), with the hops seen so far.
ProbeOutcome traceICMP(in_addr target, const HopCallback& onHop, int maxHops, Duration timeout, int retries,
                       ReverseLookups& names, const std::stop_token& stop);

}  // namespace zelto::traceroute
