// What a SYN-ACK of the stack announces on its way out, without a pcb behind it: the MSS capped to
// the link, the window scale left as lwIP built it.
#include "client/service/core/network/tun/syn_ack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/service/core/network/tun/ip_packet.h"

namespace zelto::tun {
namespace {

using Bytes = std::vector<std::byte>;
constexpr std::size_t kLinkMtu = 1350;

void Put16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xff);
}

// An IPv4 segment from 203.0.113.5:443 to 198.18.0.1:5000 with lwIP's SYN-ACK options (MSS, then
// NOP and window scale 1) and valid checksums.
Bytes Segment(std::uint8_t flags, std::uint16_t mss) {
  Bytes b(48);
  b[0] = std::byte{0x45};
  Put16(b, 2, b.size());
  b[8] = std::byte{255};
  b[9] = std::byte{kProtoTcp};
  const std::uint8_t addresses[] = {203, 0, 113, 5, 198, 18, 0, 1};
  std::memcpy(b.data() + 12, addresses, sizeof addresses);
  RewriteIpv4HeaderChecksum(std::span(b).first(20));
  Put16(b, 20, 443);
  Put16(b, 22, 5000);
  b[32] = std::byte{0x70};  // 28 bytes of TCP header
  b[33] = static_cast<std::byte>(flags);
  Put16(b, 34, 0xffff);
  const std::uint8_t options[] = {
      2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss), 1, 3, 3, 1};
  std::memcpy(b.data() + 40, options, sizeof options);
  std::uint32_t sum = ChecksumAdd(std::span(b).subspan(12, 8));
  sum += kProtoTcp + static_cast<std::uint32_t>(b.size() - 20);
  Put16(b, 36, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(std::span(b).subspan(20), sum))));
  return b;
}

std::uint16_t Mss(const Bytes& b) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(b[42]) << 8 | static_cast<unsigned>(b[43]));
}

TEST(SynAckTest, CapsTheAnnouncedSegmentSizeToTheLink) {
  struct Case {
    std::uint8_t flags;
    std::uint16_t mss;
    std::uint16_t announced;
  };
  for (const Case c : {Case{0x12, 1460, 1310}, Case{0x12, 1310, 1310}, Case{0x12, 1200, 1200},
                       Case{0x10, 1460, 1460}, Case{0x02, 1460, 1460}}) {
    Bytes packet = Segment(c.flags, c.mss);
    AdjustSynAck(packet, kLinkMtu);
    EXPECT_EQ(Mss(packet), c.announced) << int{c.flags} << " " << c.mss;
    EXPECT_EQ(static_cast<int>(packet[47]), 1) << "no pcb waits for it: lwIP's own scale stays";
    const auto parsed = ParseIpPacket(packet);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(TransportChecksumValid(*parsed, packet)) << int{c.flags} << " " << c.mss;
  }
}

}  // namespace
}  // namespace zelto::tun
