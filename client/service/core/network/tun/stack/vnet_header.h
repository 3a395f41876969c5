// The virtio-net header in front of every packet on the adapter once its offloads are on
// (IFF_VNET_HDR): the kernel then hands over TCP segments of up to 64 KiB and leaves transport
// checksums for us to finish, and takes such segments from us, so a bulk transfer costs one read or
// write and one pass through the kernel per 64 KiB instead of per MTU-sized packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelto::tun {

// struct virtio_net_hdr of <linux/virtio_net.h>, which does not compile as C++; the adapter uses the
// host's byte order.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;      // bytes of headers in front of the payload
  std::uint16_t gso_size;     // payload bytes per piece
  std::uint16_t csum_start;   // where checksumming starts
  std::uint16_t csum_offset;  // where the checksum goes, from csum_start
};
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kVnetGsoTcp4 = 1;
inline constexpr std::uint8_t kVnetGsoTcp6 = 4;

inline constexpr std::size_t kVnetHeaderLen = sizeof(virtio_net_hdr);
static_assert(kVnetHeaderLen == 10);

// The header in front of `bytes` (which must hold kVnetHeaderLen of them).
virtio_net_hdr ReadVnetHeader(std::span<const std::byte> bytes);

// Finishes the transport checksum the kernel left partial (kVnetNeedsChecksum) in `packet`, the
// bytes behind the header; nothing to do for other packets. False when the header's offsets do not fit.
bool FinishChecksum(const virtio_net_hdr& header, std::span<std::byte> packet);

}  // namespace zelto::tun
