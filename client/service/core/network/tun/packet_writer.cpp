#include "client/service/core/network/tun/packet_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "client/service/core/network/tun/ip_packet.h"
#include "client/service/core/network/tun/pbuf_bytes.h"
#include "client/service/core/network/tun/vnet_header.h"

namespace zelto::tun {

namespace {

constexpr std::size_t kMaxHeld = 512 * 1024;  // written early beyond this
constexpr std::size_t kMaxIpPacket = 0xffff;
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
constexpr std::size_t kMaxHeaders = 60 + 60;  // IPv6 header or IPv4 without options, TCP with options

const virtio_net_hdr kPlainHeader{};

std::uint8_t U8(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}
std::uint32_t U32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(U8(b, at)) << 24 | static_cast<std::uint32_t>(U8(b, at + 1)) << 16 |
         static_cast<std::uint32_t>(U8(b, at + 2)) << 8 | U8(b, at + 3);
}
void Put16(std::span<std::byte> b, std::size_t at, std::size_t value) {
  b[at] = static_cast<std::byte>(value >> 8);
  b[at + 1] = static_cast<std::byte>(value & 0xff);
}
bool Same(std::span<const std::byte> a, std::span<const std::byte> b, std::size_t at, std::size_t len) {
  return std::memcmp(a.data() + at, b.data() + at, len) == 0;
}

// A TCP segment that may join a run: plain IPv4 (no options, not a fragment) or IPv6 without extension
// headers, carrying data, with no flag but ACK and PSH.
struct Segment {
  int version = 0;
  std::size_t ip_len = 0;
  std::size_t tcp_len = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

std::optional<Segment> AsSegment(std::span<const std::byte> b) {
  Segment s;
  if (b.size() < 40) return std::nullopt;
  s.version = U8(b, 0) >> 4;
  if (s.version == 4) {
    if ((U8(b, 0) & 0x0f) != 5 || U8(b, 9) != kProtoTcp || (U8(b, 6) & 0x3f) != 0 || U8(b, 7) != 0)
      return std::nullopt;
    s.ip_len = 20;
  } else if (s.version == 6) {
    if (U8(b, 6) != kProtoTcp || b.size() < 60) return std::nullopt;
    s.ip_len = 40;
  } else {
    return std::nullopt;
  }
  s.tcp_len = static_cast<std::size_t>(U8(b, s.ip_len + 12) >> 4) * 4;
  if (s.tcp_len < 20 || s.ip_len + s.tcp_len >= b.size()) return std::nullopt;
  s.payload = b.size() - s.ip_len - s.tcp_len;
  s.seq = U32(b, s.ip_len + 4);
  s.flags = U8(b, s.ip_len + 13);
  if ((s.flags & ~kPsh) != kAck) return std::nullopt;
  return s;
}

// True when `next` continues the run whose last segment is `last` and whose segments carry `size` bytes:
// same connection and headers but for sequence number and flags, right behind it, no larger, and `last`
// full-sized and without PSH (the kernel keeps PSH only on the last piece).
bool Continues(std::span<const std::byte> last_bytes, const Segment& last,
               std::span<const std::byte> next_bytes, const Segment& next, std::size_t size) {
  if (next.version != last.version || next.tcp_len != last.tcp_len || last.flags != kAck ||
      last.payload != size || next.payload > size || next.seq != last.seq + last.payload)
    return false;
  const std::size_t addresses = last.version == 4 ? 12 : 8;
  const std::size_t t = last.ip_len;
  return Same(last_bytes, next_bytes, 1, 1) &&                                // traffic class / TOS
         Same(last_bytes, next_bytes, addresses, last.ip_len - addresses) &&  // addresses
         Same(last_bytes, next_bytes, t, 4) &&                                // ports
         Same(last_bytes, next_bytes, t + 8, 4) &&                            // acknowledgement
         Same(last_bytes, next_bytes, t + 14, 2) &&                           // window
         Same(last_bytes, next_bytes, t + 20, last.tcp_len - 20);             // options
}

}  // namespace

void PacketWriter::Write(const pbuf* p) {
  const std::size_t offset = held_.size();
  AppendPbuf(held_, p);
  packets_.push_back({offset, held_.size() - offset});
  if (!gathering_) {
    Flush();
  } else if (held_.size() >= kMaxHeld) {
    Flush();
    gathering_ = true;
  }
}

void PacketWriter::Flush() {
  gathering_ = false;
  std::size_t i = 0;
  while (i < packets_.size()) {
    const auto first_bytes = HeldBytes(packets_[i]);
    const auto first = AsSegment(first_bytes);
    std::size_t end = i + 1;
    std::size_t payload_bytes = first ? first->payload : 0;
    if (first) {
      Segment last = *first;
      auto last_bytes = first_bytes;
      while (end < packets_.size()) {
        const auto next_bytes = HeldBytes(packets_[end]);
        const auto next = AsSegment(next_bytes);
        if (!next || !Continues(last_bytes, last, next_bytes, *next, first->payload) ||
            first->ip_len + first->tcp_len + payload_bytes + next->payload > kMaxIpPacket)
          break;
        payload_bytes += next->payload;
        last = *next;
        last_bytes = next_bytes;
        ++end;
      }
    }
    const bool fits_link = !first || first->payload <= mtu_ - first->ip_len - first->tcp_len;
    if (end - i == 1 && fits_link) {
      WriteSingle(first_bytes);
    } else {
      WriteRun(i, end, payload_bytes);
    }
    i = end;
  }
  held_.clear();
  packets_.clear();
}

void PacketWriter::WriteSingle(std::span<const std::byte> packet) {
  parts_.clear();
  parts_.push_back({const_cast<virtio_net_hdr*>(&kPlainHeader), kVnetHeaderLen});
  parts_.push_back({const_cast<std::byte*>(packet.data()), packet.size()});
  WriteVector(parts_);
}

// One segment with the first one's headers and every payload; the kernel cuts it back into pieces of
// the first one's size (at most the link's segment size) where it has to, and finishes each piece's
// checksum from the pseudo-header sum left in the checksum field.
void PacketWriter::WriteRun(std::size_t first, std::size_t end, std::size_t payload_bytes) {
  const auto first_bytes = HeldBytes(packets_[first]);
  const auto last_bytes = HeldBytes(packets_[end - 1]);
  const Segment head = *AsSegment(first_bytes);
  const std::size_t headers_len = head.ip_len + head.tcp_len;
  std::array<std::byte, kMaxHeaders> headers{};
  std::memcpy(headers.data(), first_bytes.data(), headers_len);
  const std::span<std::byte> h(headers.data(), headers_len);
  const std::size_t tcp_total = head.tcp_len + payload_bytes;
  h[head.ip_len + 13] = last_bytes[head.ip_len + 13];  // the last piece's PSH
  std::uint32_t pseudo = 0;
  if (head.version == 4) {
    Put16(h, 2, head.ip_len + tcp_total);
    RewriteIpv4HeaderChecksum(h.first(head.ip_len));
    pseudo = ChecksumAdd(h.subspan(12, 8));
  } else {
    Put16(h, 4, tcp_total);
    pseudo = ChecksumAdd(h.subspan(8, 32));
  }
  pseudo += kProtoTcp + static_cast<std::uint32_t>(tcp_total);
  Put16(h, head.ip_len + 16, ChecksumFold(pseudo));

  virtio_net_hdr vnet{};
  vnet.flags = kVnetNeedsChecksum;
  vnet.gso_type = head.version == 4 ? kVnetGsoTcp4 : kVnetGsoTcp6;
  vnet.hdr_len = static_cast<std::uint16_t>(headers_len);
  vnet.gso_size = static_cast<std::uint16_t>(std::min(head.payload, mtu_ - headers_len));
  vnet.csum_start = static_cast<std::uint16_t>(head.ip_len);
  vnet.csum_offset = 16;

  parts_.clear();
  parts_.push_back({&vnet, kVnetHeaderLen});
  parts_.push_back({headers.data(), headers_len});
  for (std::size_t k = first; k < end; ++k) {
    const auto bytes = HeldBytes(packets_[k]);
    parts_.push_back({const_cast<std::byte*>(bytes.data()) + headers_len, bytes.size() - headers_len});
  }
  WriteVector(parts_);
}

void PacketWriter::WriteVector(std::vector<iovec>& parts) {
  // A full adapter queue drops the packet, as a full link would; TCP sends it again.
  (void)!::writev(fd_, parts.data(), static_cast<int>(parts.size()));
}

}  // namespace zelto::tun
