#include "client/service/core/network/tun/stack/vnet_header.h"

#include <cstdint>
#include <cstring>

#include "client/service/core/network/tun/stack/ip_packet.h"

namespace zelto::tun {

virtio_net_hdr ReadVnetHeader(std::span<const std::byte> bytes) {
  virtio_net_hdr header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

bool FinishChecksum(const virtio_net_hdr& header, std::span<std::byte> packet) {
  if ((header.flags & kVnetNeedsChecksum) == 0) return true;
  const std::size_t start = header.csum_start;
  const std::size_t field = start + header.csum_offset;
  if (field + 2 > packet.size()) return false;
  // The field holds the pseudo-header's sum, so the sum from `start` on is the whole checksum. A result
  // of 0 goes out as 0xffff, its other form, since 0 means "no checksum" to UDP.
  std::uint16_t sum =
      static_cast<std::uint16_t>(~NativeChecksum(packet.data() + start, packet.size() - start));
  if (sum == 0) sum = 0xffff;
  std::memcpy(packet.data() + field, &sum, sizeof sum);
  return true;
}

}  // namespace zelto::tun
