// TCP segments as a client sends them, for the tests of the writer, of the stack's SYN-ACKs and of its input.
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

// A segment's fields; the addresses are the client's 203.0.113.5 or 2001:db8::5 and the original
// destination 198.18.0.1 or 2001:db8::1.
struct TcpFields {
  int version = 4;
  std::uint16_t source_port = 443;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 1000;
  std::uint8_t flags = 0;
  std::size_t payload = 0;                     // bytes numbered from `seq`
  std::span<const std::uint8_t> options = {};  // a multiple of 4 bytes, behind the TCP header
};

// The segment with valid checksums.
inline std::vector<std::byte> TcpSegment(const TcpFields& f) {
  const std::size_t ip_len = f.version == 4 ? 20 : 40;
  const std::size_t tcp_len = 20 + f.options.size();
  std::vector<std::byte> b(ip_len + tcp_len + f.payload);
  std::span<const std::byte> addresses;
  if (f.version == 4) {
    b[0] = std::byte{0x45};
    Put16(b, 2, b.size());
    b[6] = std::byte{0x40};  // DF
    b[8] = std::byte{255};
    b[9] = std::byte{kProtoTcp};
    const std::uint8_t both[] = {203, 0, 113, 5, 198, 18, 0, 1};
    std::memcpy(b.data() + 12, both, sizeof both);
    RewriteIpv4HeaderChecksum(std::span(b).first(20));
    addresses = std::span(b).subspan(12, 8);
  } else {
    b[0] = std::byte{0x60};
    Put16(b, 4, tcp_len + f.payload);
    b[6] = std::byte{kProtoTcp};
    b[7] = std::byte{64};
    const std::uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(b.data() + 8, prefix, sizeof prefix);
    b[23] = std::byte{5};
    std::memcpy(b.data() + 24, prefix, sizeof prefix);
    b[39] = std::byte{1};
    addresses = std::span(b).subspan(8, 32);
  }
  const std::size_t t = ip_len;
  Put16(b, t, f.source_port);
  Put16(b, t + 2, f.destination_port);
  Put32(b, t + 4, f.seq);
  Put32(b, t + 8, f.ack);
  b[t + 12] = static_cast<std::byte>(tcp_len / 4 << 4);
  b[t + 13] = static_cast<std::byte>(f.flags);
  Put16(b, t + 14, 8192);
  if (!f.options.empty()) std::memcpy(b.data() + t + 20, f.options.data(), f.options.size());
  for (std::size_t i = 0; i < f.payload; ++i) b[t + tcp_len + i] = static_cast<std::byte>(f.seq + i);
  std::uint32_t sum = ChecksumAdd(addresses);
  sum += kProtoTcp + static_cast<std::uint32_t>(b.size() - ip_len);
  Put16(b, t + 16, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(std::span(b).subspan(t), sum))));
  return b;
}

// An IPv4 segment from 203.0.113.5:443 to 198.18.0.1:`port`, acknowledging 1000.
inline std::vector<std::byte> TcpSegment(std::uint16_t port, std::uint32_t seq, std::uint8_t flags,
                                         std::size_t payload, std::span<const std::uint8_t> options = {}) {
  return TcpSegment(TcpFields{
      .destination_port = port, .seq = seq, .flags = flags, .payload = payload, .options = options});
}

}  // namespace zelto::tun::testing
