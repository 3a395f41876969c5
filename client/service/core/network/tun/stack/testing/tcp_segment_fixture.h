// IPv4 TCP segments for the tests of the writer and of the stack's SYN-ACKs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "client/service/core/network/tun/stack/ip_packet.h"

namespace zelto::tun::testing {

inline void Put16(std::vector<std::byte>& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xff);
}
inline void Put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}

// A segment from 203.0.113.5:443 to 198.18.0.1:`port` with valid checksums: `options` (a multiple of
// 4 bytes) behind the TCP header, then `payload` bytes numbered from `seq`.
inline std::vector<std::byte> TcpSegment(std::uint16_t port, std::uint32_t seq, std::uint8_t flags,
                                         std::size_t payload, std::span<const std::uint8_t> options = {}) {
  const std::size_t tcp_len = 20 + options.size();
  std::vector<std::byte> b(20 + tcp_len + payload);
  b[0] = std::byte{0x45};
  Put16(b, 2, b.size());
  b[6] = std::byte{0x40};  // DF
  b[8] = std::byte{255};
  b[9] = std::byte{kProtoTcp};
  const std::uint8_t addresses[] = {203, 0, 113, 5, 198, 18, 0, 1};
  std::memcpy(b.data() + 12, addresses, sizeof addresses);
  RewriteIpv4HeaderChecksum(std::span(b).first(20));
  Put16(b, 20, 443);
  Put16(b, 22, port);
  Put32(b, 24, seq);
  Put32(b, 28, 1000);
  b[32] = static_cast<std::byte>(tcp_len / 4 << 4);
  b[33] = static_cast<std::byte>(flags);
  Put16(b, 34, 8192);
  if (!options.empty()) std::memcpy(b.data() + 40, options.data(), options.size());
  for (std::size_t i = 0; i < payload; ++i) b[20 + tcp_len + i] = static_cast<std::byte>(seq + i);
  std::uint32_t sum = ChecksumAdd(std::span(b).subspan(12, 8));
  sum += kProtoTcp + static_cast<std::uint32_t>(b.size() - 20);
  Put16(b, 36, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(std::span(b).subspan(20), sum))));
  return b;
}

}  // namespace zelto::tun::testing
