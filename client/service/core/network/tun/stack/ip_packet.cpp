/*
 * Reads IPv4 and IPv6 headers from raw bytes into IpPacket, refusing any packet whose stated
 * lengths do not fit the buffer, and computes Internet checksums. U8, U16 and U32 read fields
 * big-endian. ParseIpv6 walks extension headers until it meets a transport protocol or a fragment
 * header. ChecksumAdd accumulates a 32-bit ones'-complement sum and ChecksumFold folds it to 16
 * bits; a correct header or segment folds to 0xffff.
 */
#include "client/service/core/network/tun/stack/ip_packet.h"

#include <algorithm>
#include <cstring>

namespace zelto::tun {

namespace {

std::uint8_t U8(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}
std::uint16_t U16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(U8(b, at) << 8 | U8(b, at + 1));
}
std::uint32_t U32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) << 16 | U16(b, at + 2);
}

constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;

std::optional<IpPacket> ParseIpv4(std::span<const std::byte> b) {
  if (b.size() < 20) return std::nullopt;
  IpPacket p;
  p.version = 4;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  p.header_len = static_cast<std::size_t>(U8(b, 0) & 0x0f) * 4;
  p.total_len = U16(b, 2);
  // After these checks header_len <= total_len <= b.size(), so b.first(header_len) stays in
  // bounds.
  if (p.header_len < 20 || p.total_len < p.header_len || p.total_len > b.size()) return std::nullopt;
  // A header summed with its own checksum field folds to 0xffff exactly when that field is right.
  if (ChecksumFold(ChecksumAdd(b.first(p.header_len))) != 0xffff) return std::nullopt;
  const std::uint16_t flags_offset = U16(b, 6);
  // The low 13 bits count 8-byte units: 0x2000 | 163 means more fragments follow, starting at byte
  // 1304.
  p.more_fragments = (flags_offset & 0x2000) != 0;
  p.fragment_offset = static_cast<std::size_t>(flags_offset & 0x1fff) * 8;
  p.fragment = p.more_fragments || p.fragment_offset != 0;
  p.fragment_id = U16(b, 4);
  p.protocol = U8(b, 9);
  p.unfragmentable_len = p.header_len;
  std::memcpy(p.source.data(), b.data() + 12, 4);
  std::memcpy(p.destination.data(), b.data() + 16, 4);
  return p;
}

std::optional<IpPacket> ParseIpv6(std::span<const std::byte> b) {
  if (b.size() < kIpv6HeaderLen) return std::nullopt;
  IpPacket p;
  p.version = 6;
  const std::size_t payload_len = U16(b, 4);
  p.total_len = kIpv6HeaderLen + payload_len;
  if (payload_len == 0 || p.total_len > b.size()) return std::nullopt;  // no jumbograms
  std::memcpy(p.source.data(), b.data() + 8, 16);
  std::memcpy(p.destination.data(), b.data() + 24, 16);
  std::uint8_t next = U8(b, 6);
  // next_at is where the byte that names the next header sits: 6 in the fixed header, then the
  // first byte of each extension header.
  std::size_t next_at = 6;
  std::size_t at = kIpv6HeaderLen;
  // Bounded: every extension header is at least 8 bytes long.
  while (next == kHopByHop || next == kRouting || next == kDestOptions || next == kFragment) {
    // Keeps the reads up to at + 7 inside total_len, which is already within b.
    if (at + 8 > p.total_len) return std::nullopt;
    if (next == kFragment) {
      const std::uint16_t offset_flags = U16(b, at + 2);
      p.fragment = true;
      p.unfragmentable_len = at;
      p.next_header_at = next_at;
      // The offset occupies the top 13 bits in 8-byte units, so clearing the low three bits gives
      // the byte offset: 0x0a31 gives 326 * 8 = 2608, with the M flag set.
      p.fragment_offset = static_cast<std::size_t>(offset_flags >> 3) * 8;
      p.more_fragments = (offset_flags & 1) != 0;
      p.fragment_id = U32(b, at + 4);
      p.protocol = U8(b, at);
      p.header_len = at + 8;
      return p;  // what follows belongs to the fragmented part
    }
    // The length byte counts 8-byte units beyond the first: a value of 1 gives 16 bytes.
    const std::size_t len = (static_cast<std::size_t>(U8(b, at + 1)) + 1) * 8;
    next_at = at;
    next = U8(b, at);
    at += len;
  }
  // The last extension header's length may run past the packet.
  if (at > p.total_len) return std::nullopt;
  p.protocol = next;
  p.header_len = at;
  p.unfragmentable_len = at;
  return p;
}

}  // namespace

std::optional<IpPacket> ParseIpPacket(std::span<const std::byte> bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (U8(bytes, 0) >> 4) {
    case 4:
      return ParseIpv4(bytes);
    case 6:
      return ParseIpv6(bytes);
    default:
      return std::nullopt;
  }
}

bool IsDroppedAddressing(const IpPacket& packet) {
  const auto& s = packet.source;
  const auto& d = packet.destination;
  if (packet.version == 4) {
    auto multicast = [](const std::array<std::uint8_t, 16>& a) { return (a[0] & 0xf0) == 0xe0; };
    auto broadcast = [](const std::array<std::uint8_t, 16>& a) {
      return a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    };
    const bool unspecified = d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
    return multicast(d) || broadcast(d) || unspecified || multicast(s) || broadcast(s);
  }
  // In both versions only the destination is checked for the unspecified address.
  const bool unspecified = std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v == 0; });
  auto link_local = [](const std::array<std::uint8_t, 16>& a) {
    // fe80::/10: 0xfe, then 10 in the top two bits of the next byte.
    return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  };
  // A link-local source would need a zone on every reply; no client reaches a global address from one.
  return d[0] == 0xff || s[0] == 0xff || unspecified || link_local(d) || link_local(s);
}

std::uint32_t ChecksumAdd(std::span<const std::byte> bytes, std::uint32_t sum) {
  // Byte order only swaps the bytes of a ones'-complement sum.
  const std::uint16_t native = NativeChecksum(bytes.data(), bytes.size());
  // The 64-bit sum keeps the carry out of bit 31, which the return adds back: 0xffffffff plus 1
  // gives 0 + 1 = 1.
  const std::uint64_t acc = std::uint64_t{sum} + static_cast<std::uint16_t>(native << 8 | native >> 8);
  return static_cast<std::uint32_t>((acc & 0xffffffff) + (acc >> 32));
}

// Folds until no carry is left: 0x2fffe gives 0xfffe + 2 = 0x10000, then 0 + 1 = 1.
std::uint16_t ChecksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool TransportChecksumValid(const IpPacket& packet, std::span<const std::byte> bytes) {
  if (packet.header_len > packet.total_len) return false;
  // Needs total_len <= bytes.size(), which ParseIpPacket ensures.
  auto segment = bytes.subspan(packet.header_len, packet.total_len - packet.header_len);
  const std::size_t addr_len = packet.version == 4 ? 4 : 16;
  if (packet.protocol == kProtoUdp) {
    if (segment.size() < 8) return false;
    const std::size_t udp_len = U16(segment, 4);
    if (udp_len < 8 || udp_len > segment.size()) return false;
    // Bytes after the UDP length are left out of the sum and of the pseudo-header length.
    segment = segment.first(udp_len);
    if (U16(segment, 6) == 0) return packet.version == 4;
  }
  std::uint32_t sum = ChecksumAdd(std::as_bytes(std::span(packet.source).first(addr_len)));
  sum = ChecksumAdd(std::as_bytes(std::span(packet.destination).first(addr_len)), sum);
  sum += packet.protocol;
  // The length is added as two 16-bit halves, so a length above 65,535 still sums correctly once
  // folded.
  sum +=
      static_cast<std::uint32_t>(segment.size() & 0xffff) + static_cast<std::uint32_t>(segment.size() >> 16);
  // The segment includes its own checksum field, so a correct one folds to 0xffff.
  return ChecksumFold(ChecksumAdd(segment, sum)) == 0xffff;
}

void RewriteIpv4HeaderChecksum(std::span<std::byte> header) {
  // Zeroed first so the old value is not part of the sum.
  header[10] = header[11] = std::byte{0};
  const std::uint16_t sum = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(header)));
  // Stored big-endian as the complement: a folded sum of 0x1234 is stored as 0xedcb.
  header[10] = static_cast<std::byte>(sum >> 8);
  header[11] = static_cast<std::byte>(sum & 0xff);
}

}  // namespace zelto::tun
