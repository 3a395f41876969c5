// Parsing and checking of the raw IPv4 and IPv6 packets the adapter delivers, before anything reaches
// lwIP: the checks lwIP's own input would make (version, lengths, header checksum), the fragment fields,
// and the transport checksum over the pseudo-header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelto::tun {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmp6 = 58;

struct IpPacket {
  int version = 0;            // 4 or 6
  std::size_t total_len = 0;  // as the header states; the bytes after it are padding
  // Bytes in front of the transport header. For a fragment: in front of the fragment's data.
  std::size_t header_len = 0;
  std::uint8_t protocol = 0;                   // the transport protocol (IPv6: the last next-header met)
  std::array<std::uint8_t, 16> source{};       // IPv4 uses the first 4 bytes
  std::array<std::uint8_t, 16> destination{};  // IPv4 uses the first 4 bytes

  bool fragment = false;
  std::uint32_t fragment_id = 0;
  std::size_t fragment_offset = 0;  // bytes
  bool more_fragments = false;
  // IPv6 fragments: the bytes before the fragment header, and where among them the next-header byte
  // that names the fragment header sits.
  std::size_t unfragmentable_len = 0;
  std::size_t next_header_at = 0;
};

// The packet's header fields when it is a well-formed IPv4 or IPv6 packet of at most `bytes.size()`
// bytes with a valid IPv4 header checksum; nothing otherwise.
std::optional<IpPacket> ParseIpPacket(std::span<const std::byte> bytes);

// True for packets the stack never terminates: to a multicast, broadcast, unspecified or IPv6 link-local
// address, or from a multicast, broadcast or IPv6 link-local one.
bool IsDroppedAddressing(const IpPacket& packet);

// The Internet checksum (RFC 1071) of `data` as the host loads it, folded, not inverted
// (lwip_checksum.cpp; lwIP uses it too).
std::uint16_t NativeChecksum(const void* data, std::size_t len);

// The Internet checksum (RFC 1071) folded, not inverted, continuing from `sum`.
std::uint32_t ChecksumAdd(std::span<const std::byte> bytes, std::uint32_t sum = 0);
std::uint16_t ChecksumFold(std::uint32_t sum);

// True when the transport segment behind `packet.header_len` checks out against its pseudo-header. A
// UDP checksum of 0 means "none" over IPv4 and is refused over IPv6.
bool TransportChecksumValid(const IpPacket& packet, std::span<const std::byte> bytes);

// Recomputes the IPv4 header checksum in place.
void RewriteIpv4HeaderChecksum(std::span<std::byte> header);

}  // namespace zelto::tun
