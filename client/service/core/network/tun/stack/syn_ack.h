// What the stack's SYN-ACKs announce, set on their way out (lwIP builds them from constants of its
// build):
// - the window scale: the stock build's shift of 1 caps a receive window at 128 KiB, and a client that
//   sends faster than one window per round trip through the relay then waits on every round trip. We
//   announce kReceiveWindowShift and give the connection's pcb the same one.
// - the maximum segment size: lwIP's netif lets segments of up to 64 KiB through (the adapter cuts them
//   at its MTU), so lwIP would announce its build's 1460 bytes; the link takes its MTU's worth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelto::tun {

// A 2 MiB window: with 512 KiB one upload stream waited on the relay's acknowledgements about half the
// time; each byte costs the same either way, as received bytes stay where they arrived until acknowledged.
inline constexpr std::uint8_t kReceiveWindowShift = 5;

// Core lock held, with `packet` (an IP packet of the stack) on its way out to a link of `link_mtu`.
// Where it is a SYN-ACK, its MSS option is capped to the link, and where it announces window scaling
// for a pcb still waiting for the handshake's end, that pcb takes kReceiveWindowShift and the packet
// announces it; the checksum follows. Any other packet is left alone.
void AdjustSynAck(std::span<std::byte> packet, std::size_t link_mtu);

}  // namespace zelto::tun
